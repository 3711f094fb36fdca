// The target file on Windows: a new file set to its full size, one view of a
// file mapping over all of it, and writes at offsets through the file (which
// the view shows at once: both go through the same system cache).
#include "platform/mapped_file.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace platform {

namespace {

int64_t PageSize() {
  static const int64_t size = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<int64_t>(info.dwPageSize) : int64_t{4096};
  }();
  return size;
}

// The failure of `operation` with the system's error `code`, told in `why`.
CreateFileResult Refused(const std::string& path, Status* why, const char* operation, DWORD code) {
  if (why != nullptr) {
    SetLastError(code);
    *why = LastSystemError(operation, path);
  }
  return CreateFileResult::kFailed;
}

// The system's name of a file to map at `size` bytes, or empty (with `why`
// told) where no view of it can exist: a size of nothing, or one beyond the
// address space, or a name the system does not take.
std::wstring UsableName(const std::string& path, int64_t size, const char* operation, Status* why) {
  if (size <= 0 || path.empty()) {
    Refused(path, why, operation, ERROR_INVALID_PARAMETER);
    return {};
  }
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(SIZE_MAX)) {
    Refused(path, why, "map", ERROR_NOT_ENOUGH_MEMORY);
    return {};
  }
  std::wstring name = win32::LongPath(path);
  if (name.empty()) Refused(path, why, operation, ERROR_INVALID_NAME);
  return name;
}

}  // namespace

CreateFileResult CreateMappedFile(const std::string& path, int64_t size, MappedFile& out,
                                  Status* why) {
  out = MappedFile{};
  auto failed = [&](const char* operation, DWORD code) {
    return Refused(path, why, operation, code);
  };
  std::wstring name = UsableName(path, size, "create", why);
  if (name.empty()) return CreateFileResult::kFailed;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      if (why != nullptr) *why = LastSystemError("create", path);
      return CreateFileResult::kExists;
    }
    return failed("create", error);
  }
  // Setting the end of the file allocates every cluster now: a full disk
  // fails here, not as an in-page error when the view is written.
  LARGE_INTEGER end{};
  end.QuadPart = size;
  const char* step = "reserve";
  DWORD error = 0;
  bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
  if (!ok) error = GetLastError();
  HANDLE mapping = nullptr;
  void* view = nullptr;
  if (ok) {
    step = "map";
    mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                 static_cast<DWORD>(size & 0xffffffff), nullptr);
    if (mapping == nullptr) error = GetLastError();
  }
  if (mapping != nullptr) {
    view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr) error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
  }
  if (view == nullptr) {
    // Removed through the handle itself: the name might already be someone else's.
    FILE_DISPOSITION_INFO remove{TRUE};  // DeleteFile: windows.h renames the member
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file);
    return failed(step, error);
  }
  out.view = static_cast<char*>(view);
  out.size = size;
  out.handle = reinterpret_cast<intptr_t>(file);
  return CreateFileResult::kOk;
}

bool MappedFileInUse(const std::string& path) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return false;
  // The files of CreateMappedFile and OpenMappedFile are open for writing
  // with read sharing alone: an open for writing meets a sharing violation.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

CreateFileResult OpenMappedFile(const std::string& path, int64_t size, MappedFile& out,
                                Status* why) {
  out = MappedFile{};
  auto failed = [&](const char* operation, DWORD code) {
    return Refused(path, why, operation, code);
  };
  std::wstring name = UsableName(path, size, "open", why);
  if (name.empty()) return CreateFileResult::kFailed;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("open", GetLastError());
  LARGE_INTEGER actual{};
  if (!GetFileSizeEx(file, &actual) || actual.QuadPart != size) {
    CloseHandle(file);
    if (why != nullptr)
      *why = Failure("open", path, "not a file of " + std::to_string(size) + " bytes");
    return CreateFileResult::kFailed;
  }
  DWORD error = 0;
  void* view = nullptr;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size & 0xffffffff), nullptr);
  if (mapping == nullptr) error = GetLastError();
  if (mapping != nullptr) {
    view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr) error = GetLastError();
    CloseHandle(mapping);
  }
  if (view == nullptr) {
    CloseHandle(file);
    return failed("map", error);
  }
  out.view = static_cast<char*>(view);
  out.size = size;
  out.handle = reinterpret_cast<intptr_t>(file);
  return CreateFileResult::kOk;
}

bool FlushMappedFile(const MappedFile& file) {
  if (file.handle == -1) return false;
  bool ok = true;
  // The view's dirty pages into the file, then the file's cache to the disk.
  if (file.view != nullptr) ok = FlushViewOfFile(file.view, 0) != 0;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle)) != 0 && ok;
}

bool WriteFileAt(const MappedFile& file, int64_t offset, const char* data, int64_t length) {
  if (file.handle == -1 || offset < 0 || length < 0 || offset > file.size ||
      length > file.size - offset) {
    return false;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  while (length > 0) {
    DWORD chunk = length > (1 << 30) ? (1u << 30) : static_cast<DWORD>(length);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffff);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, &at) || written == 0) return false;
    data += written;
    offset += written;
    length -= written;
  }
  return true;
}

void ReleaseWrittenPages(const MappedFile& file, int64_t offset, int64_t length) {
  if (file.view == nullptr || length <= 0 || offset < 0 || offset >= file.size) return;
  int64_t end = offset + length;
  if (end > file.size) end = file.size;
  // Only whole pages inside the range, as a neighbour may still fill the rest.
  int64_t page = PageSize();
  int64_t first = (offset + page - 1) / page * page;
  int64_t last = end == file.size ? (end + page - 1) / page * page : end / page * page;
  if (last <= first) return;
  // Unlocking pages that were never locked takes them out of the working set;
  // dirty pages still reach the file through the system's cache.
  VirtualUnlock(file.view + first, static_cast<SIZE_T>(last - first));
}

void CloseMappedFile(MappedFile& file) {
  if (file.view != nullptr) UnmapViewOfFile(file.view);
  if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file = MappedFile{};
}

}  // namespace platform
