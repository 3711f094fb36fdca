// File-system services. Paths are UTF-8 with the platform separator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The platform's path separator ("/" on POSIX, "\\" on Windows).
inline constexpr char kPathSeparator = '/';

// The longest path the platform accepts, in bytes, without the terminating NUL.
inline constexpr int kMaxPath = 4095;

bool FileExists(const std::string& path);       // a regular file (or anything not a folder)
bool DirectoryExists(const std::string& path);  // a folder
bool PathExists(const std::string& path);       // anything, links not followed
// Size in bytes of the file at `path`, or -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// Creates one folder; true when it was created or already exists as a folder.
bool CreateDirectory(const std::string& path);
// Deletes a file (not a folder); true on success.
bool DeleteFile(const std::string& path);
// Deletes a folder with everything in it, never following links; true on success.
bool DeleteTree(const std::string& path);
// Renames `from` to `to`, replacing a file at `to`, in one step.
bool RenameReplace(const std::string& from, const std::string& to);
// Copies the bytes of `from` into a new or truncated file `to`; true when every
// byte was written and the file was closed without error.
bool CopyFile(const std::string& from, const std::string& to);
// The names (not paths) of the regular files directly in `folder`, in the order
// the file system returns them; sub-folders are neither listed nor entered.
std::vector<std::string> ListFiles(const std::string& folder);

// Windows-style attribute bits as the archive format carries them.
enum FileAttribute : uint32_t {
  kAttrReadOnly = 1,
  kAttrHidden = 2,
  kAttrSystem = 4,
  kAttrDirectory = 16,
  kAttrArchive = 32,
  kAttrNormal = 128,
};
// Applies the attribute bits that the platform can express (read-only maps to
// the write permission bits; the others have no POSIX form).
bool SetFileAttributes(const std::string& path, uint32_t attributes);

// Times as 100-nanosecond intervals since 1601-01-01 UTC; 0 means "leave as is".
struct FileTimes {
  uint64_t creation = 0;
  uint64_t access = 0;
  uint64_t modification = 0;
};
bool SetFileTimes(const std::string& path, const FileTimes& times);

}  // namespace platform
