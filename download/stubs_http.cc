// Placeholder definitions until the HTTP part lands; it replaces this file.
#include "download/http.h"

namespace dl {

void HttpPrepareTask(DownloadTask*, const TaskParam&, const UrlParts&) {}
int HttpOpenFirst(DownloadTask*, Connection*, int32_t, uint32_t, char*, int32_t*, int32_t*) {
  return 0;
}
int HttpOpenSegment(DownloadTask*, Connection*, char*, int32_t*) {
  return 0;
}

}  // namespace dl
