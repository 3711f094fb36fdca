// The download's target file: created new at its full size and written through
// one shared mapping of the whole file.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct MappedFile {
  char* view = nullptr;  // start of the mapping, or nullptr
  int64_t size = 0;
};

enum class CreateFileResult {
  kOk,
  kExists,  // a file of that name is already there
  kFailed,  // could not be created, sized (disk full) or mapped
};

// Creates a new file (never replacing one), reserves `size` bytes on disk so
// that a full disk fails here and never later, and maps the whole file for
// writing. On failure nothing is left behind: a file created here is removed.
CreateFileResult CreateMappedFile(const std::string& path, int64_t size, MappedFile& out);

// Tells the system that this process no longer needs the written pages of
// [offset, offset + length) in memory; they still reach the file.
void ReleaseWrittenPages(const MappedFile& file, int64_t offset, int64_t length);

// Unmaps the view; the file keeps every byte written.
void CloseMappedFile(MappedFile& file);

}  // namespace platform
