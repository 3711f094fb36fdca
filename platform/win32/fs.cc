// File services on Windows: the wide calls with long paths. Reparse points
// (symbolic links and junctions) are links: never followed below a folder
// tree, removed as links by the deletions.
#include "platform/fs.h"

#include <windows.h>

#include <memory>

// windows.h names its own calls like this file's services; the services keep
// their names and the Windows calls are spelt with their W.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef SetFileAttributes

#include "platform/win32/wide.h"

namespace platform {

namespace {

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

DWORD AttributesOf(const std::wstring& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Follows a reparse point at the end of `path`, as stat does with a link.
DWORD FollowedAttributes(const std::wstring& path) {
  DWORD attributes = AttributesOf(path);
  if (!IsLink(attributes)) return attributes;
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD result =
      GetFileInformationByHandle(handle, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
  CloseHandle(handle);
  return result;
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
      if (IsFolder(attributes) && !IsLink(attributes)) {
        ok = DeleteTreeAt(child) && ok;
      } else if (!RemoveFileOrLink(child, attributes) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        ok = false;
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  DWORD attributes = AttributesOf(path);
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  return RemoveDirectoryW(path.c_str()) != 0 && ok;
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
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// --- Below a folder tree ------------------------------------------------------

// The folders of one walk below a tree, each held open without delete sharing
// from the moment it was checked, so that none can be renamed away or
// replaced by a link while the walk goes on.
class HeldFolders {
 public:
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
        IsLink(info.dwFileAttributes)) {
      CloseHandle(handle);
      SetLastError(ERROR_CANT_ACCESS_FILE);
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

// Walks to the folder that holds the last component of `relative`, holding
// every folder on the way. Returns the path of that folder and the last
// component.
bool WalkBelow(const Tree& tree, const std::string& relative, HeldFolders& held,
               std::wstring& parent, std::wstring& leaf) {
  std::vector<std::wstring> parts;
  if (!SplitRelative(relative, parts) || parts.empty()) return false;
  // The last component names the entry itself, never "." or an empty name.
  size_t cut = relative.find_last_of("/\\");
  std::string last = cut == std::string::npos ? relative : relative.substr(cut + 1);
  if (last.empty() || last == ".") return false;
  parent = tree.path;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::wstring next = parent + L"\\" + parts[i];
    if (!held.Hold(next)) return false;
    parent = next;
  }
  leaf = parts.back();
  return true;
}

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
  HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info{};
  int64_t size = -1;
  if (GetFileInformationByHandle(handle, &info) && !IsFolder(info.dwFileAttributes)) {
    size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  CloseHandle(handle);
  return size;
}

bool CreateDirectory(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return false;
  if (CreateDirectoryW(name.c_str(), nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(FollowedAttributes(name));
}

bool DeleteFile(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  DWORD attributes = AttributesOf(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || (IsFolder(attributes) && !IsLink(attributes))) {
    return false;
  }
  return RemoveFileOrLink(name, attributes);
}

bool DeleteTree(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return false;
  DWORD attributes = AttributesOf(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (IsLink(attributes) || !IsFolder(attributes)) return RemoveFileOrLink(name, attributes);
  return DeleteTreeAt(name);
}

bool RenameReplace(const std::string& from, const std::string& to) {
  std::wstring source = win32::LongPath(from);
  std::wstring target = win32::LongPath(to);
  if (source.empty() || target.empty()) return false;
  // One rename that replaces the target: at every instant `to` names either
  // its old or its new content; write-through returns only when it is on disk.
  return MoveFileExW(source.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::wstring source = win32::LongPath(from);
  std::wstring target = win32::LongPath(to);
  if (source.empty() || target.empty()) return false;
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION sourceInfo{};
  if (!GetFileInformationByHandle(in, &sourceInfo) || IsFolder(sourceInfo.dwFileAttributes)) {
    CloseHandle(in);
    return false;
  }
  // Copying a file onto itself would truncate it before the first read.
  HANDLE existing = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION targetInfo{};
    bool same = GetFileInformationByHandle(existing, &targetInfo) &&
                targetInfo.dwVolumeSerialNumber == sourceInfo.dwVolumeSerialNumber &&
                targetInfo.nFileIndexHigh == sourceInfo.nFileIndexHigh &&
                targetInfo.nFileIndexLow == sourceInfo.nFileIndexLow;
    CloseHandle(existing);
    if (same) {
      CloseHandle(in);
      return false;
    }
  }
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    CloseHandle(in);
    return false;
  }
  constexpr DWORD kChunk = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.get(), kChunk, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(out, buffer.get(), got)) {
      ok = false;
      break;
    }
  }
  CloseHandle(in);
  // The copy usually replaces a program's file next; it must be on the disk
  // before that, or a crash could leave an empty file in its place.
  if (ok && !FlushFileBuffers(out)) ok = false;
  if (!CloseHandle(out)) ok = false;
  if (!ok) DeleteFileW(target.c_str());
  return ok;
}

bool CopyPermissions(const std::string&, const std::string&) {
  return true;  // Windows keeps no permission bits a copy would lose
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::wstring path = win32::LongPath(folder);
  if (path.empty()) return names;
  if (path.back() != L'\\') path += L'\\';
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileExW((path + L"*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!IsFolder(entry.dwFileAttributes) && !IsLink(entry.dwFileAttributes)) {
      names.push_back(win32::Narrow(entry.cFileName));
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
  std::wstring name = win32::LongPath(path);
  DWORD current = AttributesOf(name);
  if (current == INVALID_FILE_ATTRIBUTES) return false;
  DWORD wanted = NativeAttributes(attributes);
  if (IsFolder(current)) {
    wanted = (wanted & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_DIRECTORY;
  }
  return SetFileAttributesW(name.c_str(), wanted) != 0;
}

bool SetFileTimes(const std::string& path, const FileTimes& times) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return false;
  HANDLE handle = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = SetTimesOf(handle, times);
  CloseHandle(handle);
  return ok;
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

bool OpenFolderTree(const std::string& root, FolderTree& out) {
  out = FolderTree{};
  std::wstring path = win32::LongPath(root);
  if (path.empty()) return false;
  // Without delete sharing: the folder cannot be renamed or removed while open.
  HANDLE folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder, &info) || !IsFolder(info.dwFileAttributes)) {
    CloseHandle(folder);
    return false;
  }
  // The folder's own final path: links on the way to the root are resolved
  // here, once, as the root is meant to be.
  std::wstring final(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(folder, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < final.size()) {
    final.resize(length);
    path = final.rfind(L"\\\\?\\", 0) == 0 ? final : L"\\\\?\\" + final;
  }
  while (path.size() > 4 && path.back() == L'\\') path.pop_back();
  Tree* tree = new Tree{folder, path};
  out.handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(tree));
  return true;
}

void CloseFolderTree(FolderTree& tree) {
  if (Tree* state = TreeOf(tree.handle)) {
    CloseHandle(state->folder);
    delete state;
  }
  tree.handle = -1;
}

bool CreateDirectoriesBelow(const FolderTree& tree, const std::string& relative) {
  Tree* state = TreeOf(tree.handle);
  std::vector<std::wstring> parts;
  if (state == nullptr || !SplitRelative(relative, parts)) return false;
  HeldFolders held;
  std::wstring path = state->path;
  for (const std::wstring& part : parts) {
    path += L"\\" + part;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
    // Whatever already stood there must be a real folder, not a link to one.
    if (!held.Hold(path)) return false;
  }
  return true;
}

bool CreateFileBelow(const FolderTree& tree, const std::string& relative, uint32_t attributes,
                     bool executable, OutputFile& out) {
  (void)executable;  // Windows has no execute bit; the name's extension decides
  out = OutputFile{};
  Tree* state = TreeOf(tree.handle);
  if (state == nullptr) return false;
  HeldFolders held;
  std::wstring parent;
  std::wstring leaf;
  if (!WalkBelow(*state, relative, held, parent, leaf)) return false;
  std::wstring path = parent + L"\\" + leaf;
  DWORD native = NativeAttributes(attributes) & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE);
  if (native == 0) native = FILE_ATTRIBUTE_NORMAL;
  auto create = [&]() {
    return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       native | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE handle = create();
  if (handle == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    // Replacing by removal: writing into an existing file would also write
    // through a link to wherever it points. A folder in the way stays and
    // the creation fails.
    DWORD existing = AttributesOf(path);
    if (existing == INVALID_FILE_ATTRIBUTES || (IsFolder(existing) && !IsLink(existing))) {
      return false;
    }
    if (RemoveFileOrLink(path, existing)) handle = create();
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  out.handle = FromHandle(handle);
  out.folder = tree.handle;
  out.name = relative;
  return true;
}

bool WriteOutputFile(OutputFile& file, const char* data, int64_t size) {
  if (file.handle == -1) return false;
  return WriteAll(HandleOf(file.handle), data, size);
}

bool SetOutputFileTimes(OutputFile& file, const FileTimes& times) {
  if (file.handle == -1) return false;
  return SetTimesOf(HandleOf(file.handle), times);
}

bool CloseOutputFile(OutputFile& file) {
  bool ok = false;
  if (file.handle != -1) {
    HANDLE handle = HandleOf(file.handle);
    ok = FlushFileBuffers(handle) != 0;
    if (!ok) DeleteThroughHandle(handle);
    if (!CloseHandle(handle)) ok = false;
  }
  file = OutputFile{};
  return ok;
}

void DiscardOutputFile(OutputFile& file) {
  if (file.handle != -1) {
    HANDLE handle = HandleOf(file.handle);
    DeleteThroughHandle(handle);
    CloseHandle(handle);
  }
  file = OutputFile{};
}

bool SetFileAttributesBelow(const FolderTree& tree, const std::string& relative,
                            uint32_t attributes) {
  Tree* state = TreeOf(tree.handle);
  if (state == nullptr) return false;
  HeldFolders held;
  std::wstring parent;
  std::wstring leaf;
  if (!WalkBelow(*state, relative, held, parent, leaf)) return false;
  std::wstring path = parent + L"\\" + leaf;
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic{};
  bool ok = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
            !IsLink(basic.FileAttributes);
  if (ok) {
    DWORD wanted = NativeAttributes(attributes);
    if (IsFolder(basic.FileAttributes)) {
      wanted = (wanted & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_DIRECTORY;
    }
    basic.FileAttributes = wanted;
    basic.CreationTime.QuadPart = 0;  // 0: every time stays as it is
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    ok = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  }
  CloseHandle(handle);
  return ok;
}

}  // namespace platform
