// The target file on POSIX: a new file reserved at its full size, one shared
// mapping of all of it, and the descriptor kept open for positioned writes.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace platform {

namespace {

int64_t PageSize() {
  static const int64_t size = [] {
    long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<int64_t>(value) : int64_t{4096};
  }();
  return size;
}

// An advisory lock of the open file for as long as it stays open, taken
// without waiting: what tells another download that the file is in use.
// 0, or the errno (EWOULDBLOCK when someone else holds it).
int LockOpenFile(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// A mapping of zero bytes cannot exist, and a negative size is nonsense.
bool Mappable(const std::string& path, int64_t size, const char* operation, Status& status) {
  if (size > 0 && !path.empty()) return true;
  status = Failure(operation, path, SystemErrorText(EINVAL));
  return false;
}

}  // namespace

bool MappedFileInUse(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = LockOpenFile(fd) == EWOULDBLOCK;
  close(fd);
  return held;
}

CreateFileResult CreateMappedFile(const std::string& path, int64_t size, MappedFile& out,
                                  Status* why) {
  out = MappedFile{};
  Status ignored;
  Status& status = why ? *why : ignored;
  status = Status{};
  if (!Mappable(path, size, "create", status)) return CreateFileResult::kFailed;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    status = LastSystemError("create", path);
    return status.code == EEXIST ? CreateFileResult::kExists : CreateFileResult::kFailed;
  }
  // A new file: nobody else can hold its lock yet.
  LockOpenFile(fd);

  // Reserve every block now: a full disk must fail here, not as SIGBUS when a
  // page of the mapping is first written.
  int rc;
  do {
    rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  void* view = MAP_FAILED;
  if (rc != 0) {
    status = Failure("reserve space for", path, SystemErrorText(rc));
    status.code = rc;
  } else {
    view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) status = LastSystemError("map", path);
  }
  if (view == MAP_FAILED) {
    close(fd);
    unlink(path.c_str());
    return CreateFileResult::kFailed;
  }
  // No MADV_SEQUENTIAL here: on a fresh file it only slows the write faults.
  out.view = static_cast<char*>(view);
  out.size = size;
  out.handle = fd;
  return CreateFileResult::kOk;
}

CreateFileResult OpenMappedFile(const std::string& path, int64_t size, MappedFile& out,
                                Status* why) {
  out = MappedFile{};
  Status ignored;
  Status& status = why ? *why : ignored;
  status = Status{};
  if (!Mappable(path, size, "open", status)) return CreateFileResult::kFailed;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    status = LastSystemError("open", path);
    return CreateFileResult::kFailed;
  }
  struct stat info {};
  void* view = MAP_FAILED;
  int locked = LockOpenFile(fd);
  if (locked == EWOULDBLOCK) {
    status = Failure("open", path, "in use by another download");
  } else if (fstat(fd, &info) != 0) {
    status = LastSystemError("open", path);
  } else if (!S_ISREG(info.st_mode) || info.st_size != size) {
    status = Failure("open", path, "not a file of " + std::to_string(size) + " bytes");
  } else {
    view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) status = LastSystemError("map", path);
  }
  if (view == MAP_FAILED) {
    close(fd);
    return CreateFileResult::kFailed;
  }
  out.view = static_cast<char*>(view);
  out.size = size;
  out.handle = fd;
  return CreateFileResult::kOk;
}

bool FlushMappedFile(const MappedFile& file) {
  if (file.handle < 0) return false;
  bool ok = true;
  // Pages written through the mapping first, then the file with them.
  if (file.view != nullptr) ok = msync(file.view, static_cast<size_t>(file.size), MS_SYNC) == 0;
  int rc;
  do {
    rc = fdatasync(static_cast<int>(file.handle));
  } while (rc != 0 && errno == EINTR);
  return ok && rc == 0;
}

bool WriteFileAt(const MappedFile& file, int64_t offset, const char* data, int64_t length) {
  if (file.handle < 0 || offset < 0 || length < 0 || offset > file.size ||
      length > file.size - offset) {
    return false;
  }
  int fd = static_cast<int>(file.handle);
  while (length > 0) {
    ssize_t n = pwrite(fd, data, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += n;
    length -= n;
  }
  return true;
}

void ReleaseWrittenPages(const MappedFile& file, int64_t offset, int64_t length) {
  if (file.view == nullptr || length <= 0 || offset < 0 || offset >= file.size) return;
  int64_t end = offset + length;
  if (end > file.size) end = file.size;
  // Only whole pages inside the range: a page that a neighbouring range is
  // still filling would only fault back in at once.
  int64_t page = PageSize();
  int64_t first = (offset + page - 1) / page * page;
  int64_t last = end == file.size ? (end + page - 1) / page * page : end / page * page;
  if (last <= first) return;
  char* start = file.view + first;
  size_t bytes = static_cast<size_t>(last - first);
  // On a shared file mapping MADV_DONTNEED loses nothing: dirty pages stay in
  // the page cache and reach the file; they are only unmapped from this
  // process, so that its resident size does not grow with the file.
  madvise(start, bytes, MADV_DONTNEED);
}

void CloseMappedFile(MappedFile& file) {
  if (file.view != nullptr) munmap(file.view, static_cast<size_t>(file.size));
  if (file.handle >= 0) close(static_cast<int>(file.handle));
  file = MappedFile{};
}

}  // namespace platform
