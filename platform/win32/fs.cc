// File services on Windows: the wide calls with long paths. Reparse points
// (symbolic links and junctions) are links: never followed below a folder
// tree, removed as links by the deletions.
#include "platform/fs.h"

#include <windows.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>

// windows.h names its own calls like this file's services; the services keep
// their names and the Windows calls are spelt with their W.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef SetFileAttributes

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

Status Ok() {
  return Status{};
}

Status Fail(const char* operation, const std::string& path, const std::string& other = {}) {
  return LastSystemError(operation, path, other);
}

// A failure for a reason the system did not give (a bad name, a link met).
Status FailWith(const char* operation, const std::string& path, DWORD code) {
  SetLastError(code);
  return LastSystemError(operation, path);
}

// The open root of a FolderTree: the folder, held so that it cannot be moved
// away, and its final path, to which relative names are appended.
struct Tree {
  HANDLE folder = INVALID_HANDLE_VALUE;
  std::wstring path;
};

Tree* TreeOf(int64_t handle) {
  return handle == -1 ? nullptr : reinterpret_cast<Tree*>(static_cast<intptr_t>(handle));
}

HANDLE HandleOf(int64_t handle) {
  return handle == -1 ? INVALID_HANDLE_VALUE
                      : reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

int64_t FromHandle(HANDLE handle) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

// The full path of `relative` below `tree`, for failure texts.
std::string FullPath(const FolderTree& tree, const std::string& relative) {
  if (relative.empty()) return tree.root;
  char last = tree.root.empty() ? '\\' : tree.root.back();
  if (last == '\\' || last == '/') return tree.root + relative;
  return tree.root + kPathSeparator + relative;
}

DWORD AttributesOf(const std::wstring& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

HANDLE OpenForInfo(const std::wstring& path, bool followLink) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

// What the system keeps of the entry at `path` (a link followed when
// `followLink`); false when it cannot be read.
bool InfoAt(const std::wstring& path, bool followLink, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE handle = OpenForInfo(path, followLink);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool read = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return read;
}

// Whether two entries are one file: the same volume and file index.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& x, const BY_HANDLE_FILE_INFORMATION& y) {
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Follows a reparse point at the end of `path`, as stat does with a link.
DWORD FollowedAttributes(const std::wstring& path) {
  DWORD attributes = AttributesOf(path);
  if (!IsLink(attributes)) return attributes;
  BY_HANDLE_FILE_INFORMATION info{};
  return InfoAt(path, true, info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Windows refuses to delete a read-only file; POSIX does not, and callers
// expect the POSIX meaning.
bool RemoveFileOrLink(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A link to a folder is itself a folder entry and goes with RemoveDirectoryW.
  if (IsLink(attributes) && IsFolder(attributes)) return RemoveDirectoryW(path.c_str()) != 0;
  return DeleteFileW(path.c_str()) != 0;
}

// --- Names held by another program ---------------------------------------------
// A file that another program has open without delete sharing, or the
// executable of a running program, cannot lose its name on Windows: a rename
// over it or away from it, or its removal, fails with ERROR_SHARING_VIOLATION
// or ERROR_ACCESS_DENIED (Wine answers ERROR_ACCESS_DENIED to every
// replacement of an open file, whatever its sharing). Such holds are mostly
// short: a virus scanner or an indexer reading a fresh file, an application
// just ended whose last handles are still being closed. So the change is tried
// again in short, growing steps for up to kInUseWaitMs; a program that keeps
// the file for longer is not letting go for the install's sake, and the
// install then says so instead of hanging.
constexpr uint64_t kInUseWaitMs = 2000;
constexpr DWORD kFirstPauseMs = 10;
constexpr DWORD kLongestPauseMs = 200;
constexpr char kInUseReason[] = "in use by another program";

// Whether a name change that failed with `code` on `names` failed because
// another program holds one of them, not because of the access rules. A
// sharing violation says so itself. An access refusal does when every name
// that exists is a plain file, not read-only, that this process may open for
// deletion: then nothing but a hold can stand in the way.
bool HeldByAnother(DWORD code, std::initializer_list<const std::wstring*> names) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  for (const std::wstring* name : names) {
    DWORD attributes = AttributesOf(*name);
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if (IsFolder(attributes) || (attributes & FILE_ATTRIBUTE_READONLY)) return false;
    HANDLE handle =
        CreateFileW(name->c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(handle);
  }
  return true;
}

// Runs `change` (true when done, else GetLastError says why) until it is done,
// fails for a reason other than a hold on `names`, or kInUseWaitMs have
// passed. On failure GetLastError is the last attempt's and `held` tells
// whether a hold was the reason.
template <typename Change>
bool ChangeWhileHeld(Change change, std::initializer_list<const std::wstring*> names, bool& held) {
  held = false;
  const uint64_t start = TickMs();
  DWORD pause = kFirstPauseMs;
  for (;;) {
    if (change()) return true;
    DWORD error = GetLastError();
    held = HeldByAnother(error, names);
    uint64_t waited = TickMs() - start;
    if (!held || waited >= kInUseWaitMs) {
      SetLastError(error);
      return false;
    }
    Sleep(static_cast<DWORD>(std::min<uint64_t>(pause, kInUseWaitMs - waited)));
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

// The failure of a name change; its reason says when a hold was behind it.
Status ChangeFailure(const char* operation, const std::string& path, const std::string& other,
                     bool held) {
  Status failed = LastSystemError(operation, path, other);
  if (held) failed.reason = std::string(kInUseReason) + " (" + failed.reason + ")";
  return failed;
}

// One rename that replaces the target: at every instant `target` names either
// its old or its new content; write-through returns only once it is on the
// disk. `from` and `to` are the names of the failure text.
Status MoveReplacing(const std::wstring& source, const std::wstring& target,
                     const std::string& from, const std::string& to) {
  bool held = false;
  bool moved = ChangeWhileHeld(
      [&] {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      },
      {&target, &source}, held);
  return moved ? Status{} : ChangeFailure("rename", from, to, held);
}

// RemoveFileOrLink, waiting out a short hold; `shown` names it in the failure.
Status RemoveWaiting(const std::wstring& path, DWORD attributes, const std::string& shown) {
  bool held = false;
  bool removed = ChangeWhileHeld([&] { return RemoveFileOrLink(path, attributes); }, {&path}, held);
  return removed ? Status{} : ChangeFailure("remove", shown, {}, held);
}

bool ReachedItself(const std::wstring& path, DWORD attributes);

bool DeleteTreeAt(const std::wstring& path) {
  bool ok = true;
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      DWORD attributes = entry.dwFileAttributes;
      if (!ReachedItself(child, attributes)) {
        ok = false;
        SetLastError(ERROR_CANT_ACCESS_FILE);
      } else if (IsFolder(attributes) && !IsLink(attributes)) {
        ok = DeleteTreeAt(child) && ok;
      } else if (!RemoveFileOrLink(child, attributes) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        ok = false;
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  DWORD attributes = AttributesOf(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  bool removed = RemoveDirectoryW(path.c_str()) != 0;
  if (removed && !ok) SetLastError(ERROR_DIR_NOT_EMPTY);
  return removed && ok;
}

FILETIME ToFileTime(uint64_t value) {
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(value & 0xffffffff);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

bool SetTimesOf(HANDLE handle, const FileTimes& times) {
  FILETIME creation = ToFileTime(times.creation);
  FILETIME access = ToFileTime(times.access);
  FILETIME modification = ToFileTime(times.modification);
  return SetFileTime(handle, times.creation ? &creation : nullptr, times.access ? &access : nullptr,
                     times.modification ? &modification : nullptr) != 0;
}

// The attribute bits Windows keeps for a file, from the archive's bits.
DWORD NativeAttributes(uint32_t attributes) {
  DWORD native = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  return native == 0 ? FILE_ATTRIBUTE_NORMAL : native;
}

bool WriteAll(HANDLE handle, const char* data, int64_t size) {
  while (size > 0) {
    DWORD chunk = size > (1 << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool ReadAll(HANDLE handle, std::string& data) {
  data.clear();
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) return false;
    if (got == 0) return true;
    data.append(buffer, got);
  }
}

// Whether the handle's file is the one at `path` itself, not one reached
// through a link on the way. Reparse points are seen in their attributes;
// this catches what the attributes do not show (under Wine a POSIX symbolic
// link looks like the file or folder it points to).
bool NamesItself(HANDLE handle, const std::wstring& path) {
  std::wstring final(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // Wine answers ERROR_MORE_DATA for every path past 260 characters, whatever
  // the buffer; there only the attributes can tell (Windows itself always
  // answers).
  if (length == 0 && GetLastError() == ERROR_MORE_DATA) return true;
  if (length == 0 || length >= final.size()) return false;
  final.resize(length);
  if (final.rfind(L"\\\\?\\", 0) != 0) final = L"\\\\?\\" + final;
  return CompareStringOrdinal(final.c_str(), static_cast<int>(final.size()), path.c_str(),
                              static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
}

// As NamesItself for the entry at `path`; false when it cannot be opened.
bool EntryNamesItself(const std::wstring& path) {
  HANDLE handle = OpenForInfo(path, false);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool itself = NamesItself(handle, path);
  CloseHandle(handle);
  return itself;
}

// Whether the entry at `path`, with `attributes`, is what the walk reached
// itself: a link shows as one and is taken as a link; anything else must name
// itself (a link that does not show as one is never entered nor removed, as
// that would reach what it points to).
bool ReachedItself(const std::wstring& path, DWORD attributes) {
  return IsLink(attributes) || EntryNamesItself(path);
}

// --- Below a folder tree ------------------------------------------------------

// The folders of one walk below a tree, each held open without delete sharing
// from the moment it was checked, so that none can be renamed away or
// replaced by a link while the walk goes on.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders() {
    for (HANDLE handle : held_) CloseHandle(handle);
  }
  // Opens `path` as a real folder (not through a reparse point) and holds it.
  bool Hold(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || !IsFolder(info.dwFileAttributes) ||
        IsLink(info.dwFileAttributes) || !NamesItself(handle, path)) {
      CloseHandle(handle);
      SetLastError(IsFolder(info.dwFileAttributes) ? ERROR_CANT_ACCESS_FILE : ERROR_DIRECTORY);
      return false;
    }
    held_.push_back(handle);
    return true;
  }

 private:
  std::vector<HANDLE> held_;
};

// Splits `relative` ("/"-separated, "\\" accepted) into its components; false
// when one is ".." or a name Windows would read as something else (a drive,
// a stream).
bool SplitRelative(const std::string& relative, std::vector<std::wstring>& parts) {
  parts.clear();
  std::string part;
  auto take = [&]() {
    if (part.empty() || part == ".") return true;
    if (part == ".." || part.find(':') != std::string::npos) return false;
    std::wstring wide = win32::Widen(part);
    if (wide.empty()) return false;
    parts.push_back(wide);
    return true;
  };
  for (char c : relative) {
    if (c == '/' || c == '\\') {
      if (!take()) return false;
      part.clear();
    } else {
      part += c;
    }
  }
  return take();
}

// One entry below a tree, reached by walking to the folder that holds it;
// every folder on the way stays held for the life of the object. `ok()` is
// false when the name is refused or a folder on the way is missing, a link or
// not a folder (GetLastError tells which).
struct Below {
  HeldFolders held;
  std::wstring parent;  // the folder that holds the entry
  std::wstring path;    // the entry's own path
  bool found = false;

  // An empty `relative` names the tree's own folder when `rootAllowed`.
  Below(const FolderTree& tree, const std::string& relative, bool rootAllowed = false) {
    Tree* state = TreeOf(tree.handle);
    if (state == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    std::vector<std::wstring> parts;
    if (!SplitRelative(relative, parts)) {
      SetLastError(ERROR_INVALID_NAME);
      return;
    }
    if (parts.empty()) {
      if (!rootAllowed) {
        SetLastError(ERROR_INVALID_NAME);
        return;
      }
      parent = state->path;
      path = state->path;
      found = true;
      return;
    }
    // The last component names the entry itself, never "." or an empty name.
    size_t cut = relative.find_last_of("/\\");
    std::string last = cut == std::string::npos ? relative : relative.substr(cut + 1);
    if (last.empty() || last == ".") {
      SetLastError(ERROR_INVALID_NAME);
      return;
    }
    parent = state->path;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      std::wstring next = parent + L"\\" + parts[i];
      if (!held.Hold(next)) return;
      parent = next;
    }
    path = parent + L"\\" + parts.back();
    found = true;
  }
  bool ok() const { return found; }
};

void DeleteThroughHandle(HANDLE handle) {
  // A read-only file cannot be marked for deletion; the handle may clear it.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO remove{TRUE};  // DeleteFile: windows.h renames the member
  SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove);
}

// Two entries below one tree, for the services that take two names. The
// second is reached only when the first was, so that GetLastError tells why
// the first one failed.
struct BelowPair {
  Below source;
  std::optional<Below> target;

  BelowPair(const FolderTree& tree, const std::string& from, const std::string& to)
      : source(tree, from) {
    if (source.ok()) target.emplace(tree, to);
  }
  bool ok() const { return target && target->ok(); }
};

// Creates the new file `path` for writing, failing when anything is at that
// name and never through a link; DELETE access lets a failed file be removed
// through its handle (CloseNewFile).
HANDLE CreateNewFile(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Closes a file of CreateNewFile once `result` is known. A file that failed is
// removed through its handle first, so that no name is left holding unsound
// content; `shown` names it in a failure to close.
Status CloseNewFile(HANDLE handle, Status result, const std::string& shown) {
  if (!result.ok()) DeleteThroughHandle(handle);
  if (!CloseHandle(handle) && result.ok()) result = Fail("close", shown);
  return result;
}

// Copies what is left to read of `in` into `out` and forces it to the disk;
// `from` and `to` name them in a failure.
Status CopyBytes(HANDLE in, HANDLE out, const std::string& from, const std::string& to) {
  constexpr DWORD kChunk = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.get(), kChunk, &got, nullptr)) return Fail("read", from);
    if (got == 0) break;
    if (!WriteAll(out, buffer.get(), got)) return Fail("write", to);
  }
  return FlushFileBuffers(out) ? Ok() : Fail("sync", to);
}

// Removes the entry at `path` with everything in it: a file or a link as
// itself, a folder with what it holds; ok when nothing is there. With
// `mustBeItself` an entry that was reached through a link that does not show
// as one is refused. `shown` names it in a failure.
Status RemoveTreeAt(const std::wstring& path, const std::string& shown, bool mustBeItself) {
  DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Status failed = Fail("remove", shown);
    return NotFound(failed) ? Ok() : failed;
  }
  if (mustBeItself && !ReachedItself(path, attributes)) {
    return FailWith("remove", shown, ERROR_CANT_ACCESS_FILE);
  }
  if (IsLink(attributes) || !IsFolder(attributes)) {
    return RemoveFileOrLink(path, attributes) ? Ok() : Fail("remove", shown);
  }
  return DeleteTreeAt(path) ? Ok() : Fail("remove folder", shown);
}

// Creates the folder `path`; ok too when a folder is there already, also one
// that a link leads to when `throughLink`.
Status MakeFolder(const std::wstring& path, const std::string& shown, bool throughLink) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return Ok();
  Status failed = Fail("create folder", shown);
  if (failed.code == ERROR_ALREADY_EXISTS) {
    DWORD attributes = throughLink ? FollowedAttributes(path) : AttributesOf(path);
    if (IsFolder(attributes) && (throughLink || !IsLink(attributes))) return Ok();
  }
  return failed;
}

// Adds the names of the regular files directly in `folder` to `names`; false
// when the folder cannot be listed (GetLastError says why: ERROR_FILE_NOT_FOUND
// for one that holds nothing at all).
bool ListRegularFiles(std::wstring folder, std::vector<std::string>& names) {
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    if (!IsFolder(found.dwFileAttributes) && !IsLink(found.dwFileAttributes)) {
      names.push_back(win32::Narrow(found.cFileName));
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return true;
}

// The attribute bits that the archive's `attributes` give an entry whose
// bits are `current` now: a folder stays a folder.
DWORD WantedAttributes(uint32_t attributes, DWORD current) {
  DWORD wanted = NativeAttributes(attributes);
  if (IsFolder(current)) {
    wanted = (wanted & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_DIRECTORY;
  }
  return wanted;
}

Status ReadWhole(const std::wstring& path, const std::string& shown, std::string& data) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("open", shown);
  bool ok = ReadAll(handle, data);
  Status result = ok ? Ok() : Fail("read", shown);
  CloseHandle(handle);
  return result;
}

}  // namespace

bool FileExists(const std::string& path) {
  DWORD attributes = FollowedAttributes(win32::LongPath(path));
  return attributes != INVALID_FILE_ATTRIBUTES && !IsFolder(attributes);
}

bool DirectoryExists(const std::string& path) {
  return IsFolder(FollowedAttributes(win32::LongPath(path)));
}

bool PathExists(const std::string& path) {
  return AttributesOf(win32::LongPath(path)) != INVALID_FILE_ATTRIBUTES;
}

int64_t FileSize(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return -1;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InfoAt(name, true, info) || IsFolder(info.dwFileAttributes)) return -1;
  return (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Status CreateDirectory(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return FailWith("create folder", path, ERROR_INVALID_NAME);
  return MakeFolder(name, path, true);
}

Status DeleteFile(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  DWORD attributes = AttributesOf(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail("remove", path);
  if (IsFolder(attributes) && !IsLink(attributes)) {
    return FailWith("remove", path, ERROR_ACCESS_DENIED);
  }
  return RemoveFileOrLink(name, attributes) ? Ok() : Fail("remove", path);
}

Status DeleteTree(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return FailWith("remove", path, ERROR_INVALID_NAME);
  // The path as a whole may lead through links, as every path may.
  return RemoveTreeAt(name, path, false);
}

Status RenameReplace(const std::string& from, const std::string& to) {
  std::wstring source = win32::LongPath(from);
  std::wstring target = win32::LongPath(to);
  if (source.empty() || target.empty()) return FailWith("rename", from, ERROR_INVALID_NAME);
  return MoveReplacing(source, target, from, to);
}

Status WriteFileReplacing(const std::string& path, const std::string& data) {
  std::string temporary = path + ".tmp";
  std::wstring name = win32::LongPath(temporary);
  if (name.empty()) return FailWith("create", temporary, ERROR_INVALID_NAME);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("create", temporary);
  Status failed;
  size_t done = 0;
  while (done < data.size() && failed.ok()) {
    size_t rest = data.size() - done;
    DWORD chunk = rest > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest);
    DWORD written = 0;
    if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) {
      failed = Fail("write", temporary);
    }
    done += written;
  }
  if (failed.ok() && !FlushFileBuffers(file)) failed = Fail("flush", temporary);
  CloseHandle(file);
  if (failed.ok()) failed = RenameReplace(temporary, path);
  if (!failed.ok()) {
    DeleteFileW(name.c_str());
    return failed;
  }
  return Ok();
}

Status CopyFile(const std::string& from, const std::string& to) {
  std::wstring source = win32::LongPath(from);
  std::wstring target = win32::LongPath(to);
  if (source.empty() || target.empty()) return FailWith("copy", from, ERROR_INVALID_NAME);
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Fail("open", from);
  BY_HANDLE_FILE_INFORMATION sourceInfo{};
  if (!GetFileInformationByHandle(in, &sourceInfo) || IsFolder(sourceInfo.dwFileAttributes)) {
    CloseHandle(in);
    return FailWith("copy", from, ERROR_ACCESS_DENIED);
  }
  // Copying a file onto itself would truncate it before the first read.
  BY_HANDLE_FILE_INFORMATION targetInfo{};
  if (InfoAt(target, true, targetInfo) && SameFile(sourceInfo, targetInfo)) {
    CloseHandle(in);
    return Failure("copy", from, "source and target are the same file", to);
  }
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    Status failed = Fail("create", to);
    CloseHandle(in);
    return failed;
  }
  // The copy usually replaces a program's file next; it must be on the disk
  // before that, or a crash could leave an empty file in its place.
  Status result = CopyBytes(in, out, from, to);
  CloseHandle(in);
  if (!CloseHandle(out) && result.ok()) result = Fail("close", to);
  if (!result.ok()) DeleteFileW(target.c_str());
  return result;
}

Status CopyPermissions(const std::string&, const std::string&) {
  return Ok();  // Windows keeps no permission bits that a copy would lose
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::wstring path = win32::LongPath(folder);
  if (!path.empty()) ListRegularFiles(path, names);
  return names;
}

Status SetFileAttributes(const std::string& path, uint32_t attributes) {
  std::wstring name = win32::LongPath(path);
  DWORD current = AttributesOf(name);
  if (current == INVALID_FILE_ATTRIBUTES) return Fail("set attributes", path);
  DWORD wanted = WantedAttributes(attributes, current);
  return SetFileAttributesW(name.c_str(), wanted) ? Ok() : Fail("set attributes", path);
}

Status SetFileTimes(const std::string& path, const FileTimes& times) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return FailWith("set times", path, ERROR_INVALID_NAME);
  HANDLE handle = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("set times", path);
  Status result = SetTimesOf(handle, times) ? Ok() : Fail("set times", path);
  CloseHandle(handle);
  return result;
}

int64_t ReadFileStart(const std::string& path, char* buffer, int64_t size) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return -1;
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  int64_t done = 0;
  while (done < size) {
    int64_t rest = size - done;
    DWORD chunk = rest > (1 << 30) ? (1u << 30) : static_cast<DWORD>(rest);
    DWORD got = 0;
    if (!ReadFile(handle, buffer + done, chunk, &got, nullptr)) {
      CloseHandle(handle);
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  CloseHandle(handle);
  return done;
}

void UseComponentWalkForTesting(bool) {
  // Windows always walks one component at a time.
}

namespace {

// Opens the folder at the long path `path` as a tree named `shown`.
Status OpenTreeAt(const std::wstring& path, const std::string& shown, FolderTree& out) {
  out = FolderTree{};
  out.root = shown;
  // Without delete sharing: the folder cannot be renamed or removed while open.
  HANDLE folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return Fail("open folder", shown);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder, &info) || !IsFolder(info.dwFileAttributes)) {
    CloseHandle(folder);
    return FailWith("open folder", shown, ERROR_DIRECTORY);
  }
  // The folder's own final path: links on the way to the root are resolved
  // here, once, as the root is meant to be.
  std::wstring resolved = path;
  std::wstring final(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(folder, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < final.size()) {
    final.resize(length);
    resolved = final.rfind(L"\\\\?\\", 0) == 0 ? final : L"\\\\?\\" + final;
  }
  while (resolved.size() > 4 && resolved.back() == L'\\') resolved.pop_back();
  Tree* tree = new Tree{folder, resolved};
  out.handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(tree));
  return Ok();
}

}  // namespace

Status OpenFolderTree(const std::string& root, FolderTree& out) {
  std::wstring path = win32::LongPath(root);
  if (path.empty()) {
    out = FolderTree{};
    out.root = root;
    return FailWith("open folder", root, ERROR_INVALID_NAME);
  }
  return OpenTreeAt(path, root, out);
}

void CloseFolderTree(FolderTree& tree) {
  if (Tree* state = TreeOf(tree.handle)) {
    CloseHandle(state->folder);
    delete state;
  }
  tree.handle = -1;
}

Status CreateDirectoriesBelow(const FolderTree& tree, const std::string& relative) {
  const std::string shown = FullPath(tree, relative);
  Tree* state = TreeOf(tree.handle);
  if (state == nullptr) return FailWith("create folder", shown, ERROR_INVALID_HANDLE);
  std::vector<std::wstring> parts;
  if (!SplitRelative(relative, parts)) return FailWith("create folder", shown, ERROR_INVALID_NAME);
  HeldFolders held;
  std::wstring path = state->path;
  for (const std::wstring& part : parts) {
    path += L"\\" + part;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail("create folder", shown);
    }
    // Whatever already stood there must be a real folder, not a link to one.
    if (!held.Hold(path)) return Fail("create folder", shown);
  }
  return Ok();
}

Status CreateFileBelow(const FolderTree& tree, const std::string& relative, uint32_t attributes,
                       bool executable, OutputFile& out) {
  (void)executable;  // Windows has no execute bit; the name's extension decides
  out = OutputFile{};
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) return Fail("create", shown);
  DWORD native = NativeAttributes(attributes) & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE);
  if (native == 0) native = FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = CreateNewFile(entry.path, native);
  if (handle == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    // Replacing by removal: writing into an existing file would also write
    // through a link to wherever it points. A folder in the way stays and
    // the creation fails.
    DWORD existing = AttributesOf(entry.path);
    if (existing == INVALID_FILE_ATTRIBUTES) return Fail("create", shown);
    if (IsFolder(existing) && !IsLink(existing)) {
      return FailWith("create", shown, ERROR_ACCESS_DENIED);
    }
    if (!ReachedItself(entry.path, existing)) {
      return FailWith("create", shown, ERROR_CANT_ACCESS_FILE);
    }
    if (!RemoveFileOrLink(entry.path, existing)) return Fail("remove", shown);
    handle = CreateNewFile(entry.path, native);
  }
  if (handle == INVALID_HANDLE_VALUE) return Fail("create", shown);
  out.handle = FromHandle(handle);
  out.folder = tree.handle;
  out.name = relative;
  return Ok();
}

Status WriteOutputFile(OutputFile& file, const char* data, int64_t size) {
  if (file.handle == -1) return FailWith("write", file.name, ERROR_INVALID_HANDLE);
  return WriteAll(HandleOf(file.handle), data, size) ? Ok() : Fail("write", file.name);
}

Status SetOutputFileTimes(OutputFile& file, const FileTimes& times) {
  if (file.handle == -1) return FailWith("set times", file.name, ERROR_INVALID_HANDLE);
  return SetTimesOf(HandleOf(file.handle), times) ? Ok() : Fail("set times", file.name);
}

Status CloseOutputFile(OutputFile& file) {
  Status result;
  if (file.handle == -1) {
    result = FailWith("close", file.name, ERROR_INVALID_HANDLE);
  } else {
    HANDLE handle = HandleOf(file.handle);
    Status flushed = FlushFileBuffers(handle) ? Ok() : Fail("close", file.name);
    result = CloseNewFile(handle, flushed, file.name);
  }
  file = OutputFile{};
  return result;
}

void DiscardOutputFile(OutputFile& file) {
  if (file.handle != -1) {
    HANDLE handle = HandleOf(file.handle);
    DeleteThroughHandle(handle);
    CloseHandle(handle);
  }
  file = OutputFile{};
}

Status SetFileAttributesBelow(const FolderTree& tree, const std::string& relative,
                              uint32_t attributes) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) return Fail("set attributes", shown);
  HANDLE handle =
      CreateFileW(entry.path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("set attributes", shown);
  FILE_BASIC_INFO basic{};
  Status result;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    result = Fail("set attributes", shown);
  } else if (IsLink(basic.FileAttributes)) {
    result = FailWith("set attributes", shown, ERROR_CANT_ACCESS_FILE);
  } else {
    basic.FileAttributes = WantedAttributes(attributes, basic.FileAttributes);
    basic.CreationTime.QuadPart = 0;  // 0: every time stays as it is
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
      result = Fail("set attributes", shown);
    }
  }
  CloseHandle(handle);
  return result;
}

// --- Replacing files inside one folder ----------------------------------------

EntryKind KindBelow(const FolderTree& tree, const std::string& relative) {
  Below entry(tree, relative, true);
  if (!entry.ok()) return EntryKind::kNone;
  DWORD attributes = AttributesOf(entry.path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kNone;
  if (IsLink(attributes)) return EntryKind::kLink;
  if (IsFolder(attributes)) return EntryKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kFile;
}

Status OpenFolderBelow(const FolderTree& tree, const std::string& relative, FolderTree& out) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative, true);
  Status failed;
  if (!entry.ok()) {
    failed = Fail("open folder", shown);
  } else if (IsLink(AttributesOf(entry.path))) {
    failed = FailWith("open folder", shown, ERROR_CANT_ACCESS_FILE);
  } else {
    return OpenTreeAt(entry.path, shown, out);
  }
  out = FolderTree{};
  out.root = shown;
  return failed;
}

Status CreateFolderBelow(const FolderTree& tree, const std::string& relative) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) return Fail("create folder", shown);
  return MakeFolder(entry.path, shown, false);
}

Status ListFilesBelow(const FolderTree& tree, const std::string& relative,
                      std::vector<std::string>& names) {
  names.clear();
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative, true);
  if (!entry.ok()) return Fail("list", shown);
  HeldFolders folder;
  if (entry.path != entry.parent && !folder.Hold(entry.path)) return Fail("list", shown);
  if (ListRegularFiles(entry.path, names)) return Ok();
  Status failed = Fail("list", shown);
  return failed.code == ERROR_FILE_NOT_FOUND ? Ok() : failed;  // an empty folder
}

Status LinkBelow(const FolderTree& tree, const std::string& existing, const std::string& newName) {
  const std::string from = FullPath(tree, existing);
  const std::string to = FullPath(tree, newName);
  BelowPair names(tree, existing, newName);
  if (!names.ok()) return Fail("link", from, to);
  if (!CreateHardLinkW(names.target->path.c_str(), names.source.path.c_str(), nullptr)) {
    return Fail("link", from, to);
  }
  return Ok();
}

Status RenameBelow(const FolderTree& tree, const std::string& from, const std::string& to) {
  const std::string fromPath = FullPath(tree, from);
  const std::string toPath = FullPath(tree, to);
  BelowPair names(tree, from, to);
  if (!names.ok()) return Fail("rename", fromPath, toPath);
  const std::wstring& source = names.source.path;
  const std::wstring& target = names.target->path;
  // Two names of the same data: a rename between them changes nothing, as on
  // POSIX (MoveFileExW would remove the source name).
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  if (InfoAt(source, false, x) && InfoAt(target, false, y) && SameFile(x, y)) return Ok();
  return MoveReplacing(source, target, fromPath, toPath);
}

// The source is opened without following a link at its name; the copy is
// made new (never over anything) and on the disk before this returns.
Status CopyFileBelow(const FolderTree& tree, const std::string& existing,
                     const std::string& newName) {
  const std::string from = FullPath(tree, existing);
  const std::string to = FullPath(tree, newName);
  BelowPair names(tree, existing, newName);
  if (!names.ok()) return Fail("copy", from, to);
  HANDLE in = CreateFileW(names.source.path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Fail("open", from);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(in, &info) || IsFolder(info.dwFileAttributes) ||
      IsLink(info.dwFileAttributes)) {
    CloseHandle(in);
    return Failure("copy", from, "not a regular file", to);
  }
  HANDLE out = CreateNewFile(names.target->path);
  if (out == INVALID_HANDLE_VALUE) {
    Status failed = Fail("create", to);
    CloseHandle(in);
    return failed;
  }
  Status result = CopyBytes(in, out, from, to);
  CloseHandle(in);
  return CloseNewFile(out, result, to);
}

Status RemoveFileBelow(const FolderTree& tree, const std::string& relative) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) return Fail("remove", shown);
  DWORD attributes = AttributesOf(entry.path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail("remove", shown);
  if (IsFolder(attributes) && !IsLink(attributes)) {
    return FailWith("remove", shown, ERROR_ACCESS_DENIED);
  }
  if (!ReachedItself(entry.path, attributes)) {
    return FailWith("remove", shown, ERROR_CANT_ACCESS_FILE);
  }
  return RemoveWaiting(entry.path, attributes, shown);
}

Status DeleteTreeBelow(const FolderTree& tree, const std::string& relative) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) {
    Status failed = Fail("remove folder", shown);
    return NotFound(failed) ? Ok() : failed;
  }
  return RemoveTreeAt(entry.path, shown, true);
}

Status SyncBelow(const FolderTree& tree, const std::string& relative) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative, true);
  if (!entry.ok()) return Fail("sync", shown);
  DWORD attributes = AttributesOf(entry.path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail("sync", shown);
  // A folder's names need no forcing of their own here: every rename goes
  // through MOVEFILE_WRITE_THROUGH, which returns once it is on the disk.
  if (IsFolder(attributes)) return Ok();
  HANDLE handle = CreateFileW(entry.path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("sync", shown);
  Status result = FlushFileBuffers(handle) ? Ok() : Fail("sync", shown);
  CloseHandle(handle);
  return result;
}

Status CopyOwnerBelow(const FolderTree& tree, const std::string& from, const std::string& to) {
  // Windows keeps no permission bits; a new file takes its folder's access
  // rules, as the file it replaces did.
  Below source(tree, from);
  if (!source.ok() || AttributesOf(source.path) == INVALID_FILE_ATTRIBUTES) {
    return Fail("copy owner", FullPath(tree, from), FullPath(tree, to));
  }
  return Ok();
}

Status WriteNewFileBelow(const FolderTree& tree, const std::string& relative,
                         const std::string& data) {
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) return Fail("create", shown);
  HANDLE handle = CreateNewFile(entry.path);
  if (handle == INVALID_HANDLE_VALUE) return Fail("create", shown);
  Status result;
  if (!WriteAll(handle, data.data(), static_cast<int64_t>(data.size()))) {
    result = Fail("write", shown);
  } else if (!FlushFileBuffers(handle)) {
    result = Fail("sync", shown);
  }
  return CloseNewFile(handle, result, shown);
}

Status ReadFileBelow(const FolderTree& tree, const std::string& relative, std::string& data) {
  data.clear();
  const std::string shown = FullPath(tree, relative);
  Below entry(tree, relative);
  if (!entry.ok()) return Fail("open", shown);
  if (IsLink(AttributesOf(entry.path))) return FailWith("open", shown, ERROR_CANT_ACCESS_FILE);
  return ReadWhole(entry.path, shown, data);
}

namespace {

struct HeldLock {
  HANDLE mutex;
  std::wstring name;
};

platform::Mutex heldLocksLock;
// The folder locks this process holds.
std::set<std::wstring> heldLocks GUARDED_BY(heldLocksLock);

int64_t FromHandle(HeldLock* held) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(held));
}

}  // namespace

Status LockFolder(const FolderTree& tree, FolderLock& out, bool& busy) {
  out = FolderLock{};
  busy = false;
  Tree* state = TreeOf(tree.handle);
  if (state == nullptr) return FailWith("lock", tree.root, ERROR_INVALID_HANDLE);
  // A named mutex per folder, named by the folder's identity (volume and file
  // index), so that every path to the folder meets the same lock and no lock
  // file clashes with a name of the application. The system releases it when
  // the process ends, however it ends.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(state->folder, &info)) return Fail("lock", tree.root);
  wchar_t name[96];
  swprintf(name, sizeof name / sizeof name[0], L"Local\\updater-folder-%08lx-%08lx%08lx",
           static_cast<unsigned long>(info.dwVolumeSerialNumber),
           static_cast<unsigned long>(info.nFileIndexHigh),
           static_cast<unsigned long>(info.nFileIndexLow));
  // A mutex may be taken again by the thread that holds it; a second lock
  // in this process is as busy as one in another.
  platform::MutexLock guard(heldLocksLock);
  if (heldLocks.count(name) != 0) {
    busy = true;
    return FailWith("lock", tree.root, ERROR_LOCK_VIOLATION);
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return Fail("lock", tree.root);
  DWORD waited = WaitForSingleObject(mutex, 0);
  // An abandoned lock belonged to a process that ended: it is ours now.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    DWORD error = GetLastError();
    CloseHandle(mutex);
    busy = waited == WAIT_TIMEOUT;
    return FailWith("lock", tree.root, busy ? ERROR_LOCK_VIOLATION : error);
  }
  heldLocks.insert(name);
  out.handle = FromHandle(new HeldLock{mutex, name});
  return Ok();
}

void UnlockFolder(FolderLock& lock) {
  if (lock.handle != -1) {
    HeldLock* held = reinterpret_cast<HeldLock*>(static_cast<intptr_t>(lock.handle));
    ReleaseMutex(held->mutex);
    CloseHandle(held->mutex);
    {
      platform::MutexLock guard(heldLocksLock);
      heldLocks.erase(held->name);
    }
    delete held;
  }
  lock = FolderLock{};
}

}  // namespace platform
