// The target file on Windows: a new file set to its full size and one view of
// a file mapping over all of it.
#include "platform/mapped_file.h"

#include <windows.h>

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

}  // namespace

CreateFileResult CreateMappedFile(const std::string& path, int64_t size, MappedFile& out) {
  out = MappedFile{};
  if (size <= 0 || path.empty()) return CreateFileResult::kFailed;
  // A view spans the address space: what does not fit in size_t cannot be mapped.
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(SIZE_MAX)) {
    return CreateFileResult::kFailed;
  }
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return CreateFileResult::kFailed;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateFileResult::kExists
                                                                       : CreateFileResult::kFailed;
  }
  // Setting the end of the file allocates every cluster now: a full disk
  // fails here, not as an in-page error when the view is written.
  LARGE_INTEGER end{};
  end.QuadPart = size;
  bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
  HANDLE mapping = nullptr;
  void* view = nullptr;
  if (ok) {
    mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                 static_cast<DWORD>(size & 0xffffffff), nullptr);
  }
  if (mapping != nullptr) {
    view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    CloseHandle(mapping);  // the view keeps the mapping
  }
  if (view == nullptr) {
    // Removed through the handle itself: the name might already be someone else's.
    FILE_DISPOSITION_INFO remove{TRUE};  // DeleteFile: windows.h renames the member
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file);
    return CreateFileResult::kFailed;
  }
  CloseHandle(file);  // the view keeps the file open
  out.view = static_cast<char*>(view);
  out.size = size;
  return CreateFileResult::kOk;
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
  file = MappedFile{};
}

}  // namespace platform
