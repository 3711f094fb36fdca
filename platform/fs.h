// File-system services. Paths are UTF-8 with the platform separator.
// Every service that changes something returns a Status: ok, or the operation,
// the path and the system's reason of the failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

// The platform's path separator ("/" on POSIX, "\\" on Windows, where "/" is
// accepted too).
// The longest path the platform accepts, in bytes, without the terminating NUL
// (Windows: the classic 259 characters of a path field).
// kPathSeparators lists every character that separates folders.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kPathSeparators = "\\/";
inline constexpr int kMaxPath = 259;
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparators = "/";
inline constexpr int kMaxPath = 4095;
#endif

inline constexpr bool IsPathSeparator(char c) {
  return c == kPathSeparator || c == '/';
}

bool FileExists(const std::string& path);       // a regular file (or anything not a folder)
bool DirectoryExists(const std::string& path);  // a folder
bool PathExists(const std::string& path);       // anything, links not followed
// Size in bytes of the file at `path`, or -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// Creates one folder; ok when it was created or already exists as a folder.
Status CreateDirectory(const std::string& path);
// Deletes a file (not a folder).
Status DeleteFile(const std::string& path);
// Deletes a folder with everything in it, never following links; ok also when
// nothing exists at `path`. A link at `path` itself is removed, not entered.
Status DeleteTree(const std::string& path);
// Renames `from` to `to`, replacing a file at `to`, in one step.
// Where the system keeps the name of a file that another program holds (on
// Windows: open without delete sharing, or a running program), this,
// RenameBelow and RemoveFileBelow wait up to two seconds for it to be let go;
// the failure's reason then begins "in use by another program".
Status RenameReplace(const std::string& from, const std::string& to);
// Replaces the file at `path` with `data` so that a crash or power loss leaves
// either the old content or the new one, never a mix: the bytes go into
// `path` + ".tmp", are flushed to the disk, and that file is renamed over
// `path` (the rename flushed too). On failure the temporary file is removed.
Status WriteFileReplacing(const std::string& path, const std::string& data);
// Copies the bytes of `from` into a new or truncated file `to`; ok when every
// byte was written, flushed to the disk and the file was closed without error.
// A new `to` gets the permission bits of `from` (so executables stay executable);
// on failure `to` is removed.
Status CopyFile(const std::string& from, const std::string& to);
// Gives `to` the permission bits of `from` (on POSIX the mode's 07777 bits, so
// that a replaced program stays executable); always ok where the platform
// keeps no such bits.
Status CopyPermissions(const std::string& from, const std::string& to);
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
Status SetFileAttributes(const std::string& path, uint32_t attributes);

// Times as 100-nanosecond intervals since 1601-01-01 UTC; 0 means "leave as is".
struct FileTimes {
  uint64_t creation = 0;
  uint64_t access = 0;
  uint64_t modification = 0;
};
Status SetFileTimes(const std::string& path, const FileTimes& times);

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
  std::string root;     // its path, for the texts of failures
};
Status OpenFolderTree(const std::string& root, FolderTree& out);
void CloseFolderTree(FolderTree& tree);

// A new file being written, see CreateFileBelow.
struct OutputFile {
  int64_t handle = -1;  // the open file, -1 when none
  int64_t folder = -1;  // the FolderTree's folder (borrowed, not owned)
  std::string name;     // the path relative to it
};

// Creates every missing folder of `relative` below the tree; fails when one
// cannot be created or a component is a link or not a folder.
Status CreateDirectoriesBelow(const FolderTree& tree, const std::string& relative);

// Creates the file `relative` below the tree for writing. Its folders must
// exist already (none is created). A file or link already at that name is
// removed first, never written through, so the new file shares its data with
// nothing. `attributes` as for SetFileAttributes; `executable` adds the execute
// bits. The tree must stay open until the file is closed or discarded.
Status CreateFileBelow(const FolderTree& tree, const std::string& relative, uint32_t attributes,
                       bool executable, OutputFile& out);
// Writes all `size` bytes; fails on any failure (a full disk included).
Status WriteOutputFile(OutputFile& file, const char* data, int64_t size);
Status SetOutputFileTimes(OutputFile& file, const FileTimes& times);
// Closes the file; ok when everything written reached the file system. On
// failure the file is removed.
Status CloseOutputFile(OutputFile& file);
// Closes the file and removes it, for a file whose content is not sound.
void DiscardOutputFile(OutputFile& file);

// SetFileAttributes for the file `relative` below the tree, reached as above;
// a link at the end of the path is not followed (a failure).
Status SetFileAttributesBelow(const FolderTree& tree, const std::string& relative,
                              uint32_t attributes);

// --- Replacing files inside one folder ---------------------------------------
// The installer puts new files in place with these, every name relative to a
// FolderTree as above (never through a link, ".." refused). Each returns a
// Status whose path is the full path of the name concerned.

// What stands at a name, links not followed.
enum class EntryKind { kNone, kFile, kFolder, kLink, kOther };
EntryKind KindBelow(const FolderTree& tree, const std::string& relative);

// Opens the folder `relative` below `tree` as a tree of its own.
Status OpenFolderBelow(const FolderTree& tree, const std::string& relative, FolderTree& out);

// Creates the one folder `relative` (its parent must exist); ok when a real
// folder (not a link) is already there.
Status CreateFolderBelow(const FolderTree& tree, const std::string& relative);

// The names of the regular files directly in the folder `relative`.
Status ListFilesBelow(const FolderTree& tree, const std::string& relative,
                      std::vector<std::string>& names);

// Gives `existing` a second name `newName` (a hard link): both name the same
// data, so the content stays reachable when `existing` is later replaced. A
// link at `existing` gets a second name itself, never its target. Fails when
// `newName` exists, and where the file system keeps no hard links.
Status LinkBelow(const FolderTree& tree, const std::string& existing, const std::string& newName);

// Copies the regular file `existing` into the new file `newName` (failing
// when anything is at that name), with its owner, group and permission bits
// as CopyOwnerBelow gives them, and forces the copy to the disk. For file
// systems without hard links.
Status CopyFileBelow(const FolderTree& tree, const std::string& existing,
                     const std::string& newName);

// Renames `from` to `to` in one step, replacing a file or link at `to` (the
// name itself, never what a link points to). No moment exists at which `to`
// names nothing. When both already name the same data nothing changes.
Status RenameBelow(const FolderTree& tree, const std::string& from, const std::string& to);

// Removes the file or link `relative` (never a folder).
Status RemoveFileBelow(const FolderTree& tree, const std::string& relative);

// Removes the folder `relative` with everything in it, as DeleteTree; ok when
// nothing is there.
Status DeleteTreeBelow(const FolderTree& tree, const std::string& relative);

// Forces the file or folder `relative` ("" for the tree's own folder) to the
// disk: a file's bytes, a folder's names (so that a rename or a removal in it
// survives a power loss).
Status SyncBelow(const FolderTree& tree, const std::string& relative);

// Gives the file `to` the owner, the group and the permission bits of the file
// `from`. A change of owner that the process may not make (not run as the
// administrator) is skipped; the bits are set all the same.
Status CopyOwnerBelow(const FolderTree& tree, const std::string& from, const std::string& to);

// Creates the new file `relative` (failing when anything is at that name),
// writes `data` into it and forces it to the disk before it is closed.
Status WriteNewFileBelow(const FolderTree& tree, const std::string& relative,
                         const std::string& data);

// Reads the whole file `relative` into `data`.
Status ReadFileBelow(const FolderTree& tree, const std::string& relative, std::string& data);

// An exclusive lock on a folder, for one process at a time in it: advisory,
// so it keeps out only those that ask for it too. The system drops it when the
// process ends, however it ends.
struct FolderLock {
  int64_t handle = -1;  // what holds the lock, -1 when none
};
// Takes the lock on the tree's folder without waiting. `busy` tells a lock
// held by another process (the Status is then a failure too) from a failure
// to take it at all.
Status LockFolder(const FolderTree& tree, FolderLock& out, bool& busy);
void UnlockFolder(FolderLock& lock);

// For tests: makes the calls above walk the path one component at a time, as
// they do on systems whose kernel cannot check a whole path in one call.
void UseComponentWalkForTesting(bool on);

}  // namespace platform
