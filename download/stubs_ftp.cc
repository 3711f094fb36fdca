// Placeholder definitions until the FTP part lands; it replaces this file.
#include "download/ftp.h"

namespace dl {

void FtpPrepareTask(DownloadTask*, const TaskParam&, const UrlParts&) {}
int FtpOpenFirst(DownloadTask*, Connection*, int32_t, int32_t*) {
  return 0;
}
int FtpOpenSegment(DownloadTask*, Connection*) {
  return 0;
}
void FtpEndConnection(DownloadTask*, Connection*, bool) {}

}  // namespace dl
