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
// Deletes a folder with everything in it, never following links; true on success
// and when nothing exists at `path`. A link at `path` itself is removed, not entered.
bool DeleteTree(const std::string& path);
// Renames `from` to `to`, replacing a file at `to`, in one step.
bool RenameReplace(const std::string& from, const std::string& to);
// Copies the bytes of `from` into a new or truncated file `to`; true when every
// byte was written, flushed to the disk and the file was closed without error.
// A new `to` gets the permission bits of `from` (so executables stay executable);
// on failure `to` is removed.
bool CopyFile(const std::string& from, const std::string& to);
// Gives `to` the permission bits of `from` (on POSIX the mode's 07777 bits, so
// that a replaced program stays executable); true on success, and always
// where the platform keeps no such bits.
bool CopyPermissions(const std::string& from, const std::string& to);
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

// Reads up to `size` bytes from the start of the file at `path` into `buffer`;
// returns the number of bytes read, or -1 when the file cannot be opened or read.
int64_t ReadFileStart(const std::string& path, char* buffer, int64_t size);

// --- Writing below a folder -------------------------------------------------
// The extractor writes only inside its target folder. It opens that folder once
// as a FolderTree (the path resolved as usual, links included) and names
// everything below it by a path `relative` to it, with "/" between components.
// No component of `relative` is ever reached through a symbolic link, and ".."
// is refused, so a link placed in the tree, by an archive or by anyone else,
// can never lead a write outside the folder.

struct FolderTree {
  int64_t handle = -1;  // the open folder, -1 when none
};
bool OpenFolderTree(const std::string& root, FolderTree& out);
void CloseFolderTree(FolderTree& tree);

// A new file being written, see CreateFileBelow.
struct OutputFile {
  int64_t handle = -1;  // the open file, -1 when none
  int64_t folder = -1;  // the FolderTree's folder (borrowed, not owned)
  std::string name;     // the path relative to it
};

// Creates every missing folder of `relative` below the tree; false when one
// cannot be created or a component is a link or not a folder.
bool CreateDirectoriesBelow(const FolderTree& tree, const std::string& relative);

// Creates the file `relative` below the tree for writing. Its folders must
// exist already (none is created). A file or link already at that name is
// removed first, never written through, so the new file shares its data with
// nothing. `attributes` as for SetFileAttributes; `executable` adds the execute
// bits. The tree must stay open until the file is closed or discarded.
bool CreateFileBelow(const FolderTree& tree, const std::string& relative, uint32_t attributes,
                     bool executable, OutputFile& out);
// Writes all `size` bytes; false on any failure (a full disk included).
bool WriteOutputFile(OutputFile& file, const char* data, int64_t size);
bool SetOutputFileTimes(OutputFile& file, const FileTimes& times);
// Closes the file; true when everything written reached the file system. On
// failure the file is removed.
bool CloseOutputFile(OutputFile& file);
// Closes the file and removes it, for a file whose content is not sound.
void DiscardOutputFile(OutputFile& file);

// SetFileAttributes for the file `relative` below the tree, reached as above;
// a link at the end of the path is not followed (false).
bool SetFileAttributesBelow(const FolderTree& tree, const std::string& relative,
                            uint32_t attributes);

// For tests: makes the calls above walk the path one component at a time, as
// they do on systems whose kernel cannot check a whole path in one call.
void UseComponentWalkForTesting(bool on);

}  // namespace platform
