// Placeholder definitions until the target-file service lands; it replaces this file.
#include "platform/mapped_file.h"

namespace platform {

CreateFileResult CreateMappedFile(const std::string&, int64_t, MappedFile&) {
  return CreateFileResult::kFailed;
}
void ReleaseWrittenPages(const MappedFile&, int64_t, int64_t) {}
void CloseMappedFile(MappedFile&) {}

}  // namespace platform
