// The download's target file: created new at its full size, mapped whole, and
// written at offsets through the file itself.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace platform {

struct MappedFile {
  char* view = nullptr;  // start of the mapping, or nullptr
  int64_t size = 0;
  intptr_t handle = -1;  // the open file, for WriteFileAt
};

enum class CreateFileResult {
  kOk,
  kExists,  // a file of that name is already there
  kFailed,  // could not be created, sized (disk full) or mapped
};

// Creates a new file (never replacing one), reserves `size` bytes on disk so
// that a full disk fails here and never later, and maps the whole file for
// writing. On failure nothing is left behind: a file created here is removed,
// and `why` (when given) receives the operation and the system's reason.
CreateFileResult CreateMappedFile(const std::string& path, int64_t size, MappedFile& out,
                                  Status* why = nullptr);

// Opens an existing file of exactly `size` bytes (an unfinished download to be
// continued) and maps all of it for writing; its bytes stay as they are. A
// file of another size is refused (kFailed, `why` says so).
CreateFileResult OpenMappedFile(const std::string& path, int64_t size, MappedFile& out,
                                Status* why = nullptr);

// Whether a file that CreateMappedFile or OpenMappedFile made or opened, in
// this program or another, is still open there: the work file of a download
// under way, which nobody else may remove, replace or write. False when the
// file is missing or nobody holds it so. OpenMappedFile refuses such a file.
bool MappedFileInUse(const std::string& path);

// Writes every byte written so far (through the file or the mapping) to the
// disk and returns only then: what was written before the call survives a
// crash or a power loss. False when the system reports a failure.
bool FlushMappedFile(const MappedFile& file);

// Writes `length` bytes at `offset` through the file, which the mapping then
// shows too. Writing this way costs no page fault per page, where a first
// write through a fresh mapping has every page zeroed before it is filled.
// True when every byte was written; bytes outside the file are refused.
bool WriteFileAt(const MappedFile& file, int64_t offset, const char* data, int64_t length);

// Tells the system that this process no longer needs the written pages of
// [offset, offset + length) in memory; they still reach the file.
void ReleaseWrittenPages(const MappedFile& file, int64_t offset, int64_t length);

// Unmaps the view and closes the file; the file keeps every byte written.
void CloseMappedFile(MappedFile& file);

}  // namespace platform
