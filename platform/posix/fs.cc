#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

timespec ToTimespec(uint64_t fileTime) {
  timespec ts{};
  if (fileTime == 0) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t since1970 = static_cast<int64_t>(fileTime) - kUnixEpochAsFileTime;
  int64_t seconds = since1970 / 10000000;
  int64_t rest = since1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

// Read-only clears every write bit; anything else gives the owner write access
// back. The execute and read bits are never touched.
mode_t ModeWithAttributes(mode_t mode, uint32_t attributes) {
  mode &= 07777;
  if (attributes & kAttrReadOnly) return mode & ~static_cast<mode_t>(0222);
  return mode | S_IWUSR;
}

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

int OpenRetrying(int dirFd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dirFd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status Ok() {
  return Status{};
}

// The failure of `operation` on `path` for the current errno.
Status Errno(const char* operation, const std::string& path, const std::string& other = {}) {
  return LastSystemError(operation, path, other);
}

// The full path of `relative` below `tree`, for failure texts.
std::string FullPath(const FolderTree& tree, const std::string& relative) {
  if (relative.empty()) return tree.root;
  if (tree.root.empty() || tree.root.back() == '/') return tree.root + relative;
  return tree.root + "/" + relative;
}

bool WriteAll(int fd, const char* data, int64_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// Copies what is left to read of `in` into `out`; `from` and `to` name them
// in a failure.
Status CopyBytes(int in, int out, const std::string& from, const std::string& to) {
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t n = read(in, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", from);
    if (n == 0) return Ok();
    if (!WriteAll(out, buffer.get(), n)) return Errno("write", to);
  }
}

// Adds the names of the regular files in the open folder `dir` to `names`.
void ListRegularFiles(DIR* dir, std::vector<std::string>& names) {
  while (dirent* entry = readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular =
          fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
}

// Whether any "/"-separated component of `relative` is "..".
bool HasDotDot(const std::string& relative) {
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    size_t end = slash == std::string::npos ? relative.size() : slash;
    if (relative.compare(start, end - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

std::string DirectoryPart(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string LastPart(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Kernels before 5.6 lack openat2; the first ENOSYS switches to the walk.
std::atomic<bool> openat2Works{true};

// Opens `relative` below the folder `rootFd` with no symbolic link followed on
// the way, the last component included. openat2 makes the kernel enforce this
// in one call; without it each component is opened with O_NOFOLLOW in turn.
int OpenBelow(int rootFd, const std::string& relative, int flags, mode_t mode = 0) {
  if (HasDotDot(relative)) {
    errno = EPERM;
    return -1;
  }
  const char* path = relative.empty() ? "." : relative.c_str();
  if (openat2Works.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = syscall(SYS_openat2, rootFd, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) {
      openat2Works.store(false, std::memory_order_relaxed);
    } else if (errno != EAGAIN) {  // EAGAIN: a rename raced the lookup; walk instead
      return -1;
    }
  }
  int dirFd = rootFd;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) break;
    std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    int next = OpenRetrying(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dirFd != rootFd) close(dirFd);
    if (next < 0) return -1;
    dirFd = next;
  }
  std::string leaf = relative.substr(start);
  int fd = OpenRetrying(dirFd, leaf.empty() ? "." : leaf.c_str(), flags | O_NOFOLLOW, mode);
  if (dirFd != rootFd) {
    int saved = errno;
    close(dirFd);
    errno = saved;
  }
  return fd;
}

// Removes the file `relative` below `rootFd`, reached as OpenBelow does.
void RemoveBelow(int rootFd, const std::string& relative) {
  std::string dirPart = DirectoryPart(relative);
  int parent = dirPart.empty() ? rootFd : OpenBelow(rootFd, dirPart, O_RDONLY | O_DIRECTORY);
  if (parent < 0) return;
  unlinkat(parent, LastPart(relative).c_str(), 0);
  if (parent != rootFd) close(parent);
}

bool IsDirectoryEntry(int dirFd, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st {};
  return fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the folder `name` in `parentFd` with everything below it. Links are
// removed as links; folders are entered only through O_NOFOLLOW opens.
bool DeleteTreeAt(int parentFd, const char* name) {
  int fd = OpenRetrying(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return false;
  // A folder without write or search permission cannot be emptied; it is about
  // to go anyway.
  struct stat st {};
  if (fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(fd, (st.st_mode & 07777) | 0700);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  // Names first, removal after, so that removing never disturbs the reading.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* entry = readdir(dir)) {
    std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    entries.emplace_back(entryName, IsDirectoryEntry(dirfd(dir), entry));
  }
  bool ok = true;
  for (const auto& [entryName, isDirectory] : entries) {
    if (isDirectory) {
      ok = DeleteTreeAt(dirfd(dir), entryName.c_str()) && ok;
    } else if (unlinkat(dirfd(dir), entryName.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  closedir(dir);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

Status CreateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return Ok();
  Status failed = Errno("create folder", path);
  if (failed.code == EEXIST && DirectoryExists(path)) return Ok();
  return failed;
}

Status DeleteFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Errno("delete", path);
  if (S_ISDIR(st.st_mode)) return Failure("delete", path, SystemErrorText(EISDIR));
  if (unlink(path.c_str()) != 0) return Errno("delete", path);
  return Ok();
}

Status DeleteTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Ok() : Errno("delete", path);
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? Ok() : Errno("delete", path);
  return DeleteTreeAt(AT_FDCWD, path.c_str()) ? Ok() : Errno("delete folder", path);
}

Status RenameReplace(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? Ok() : Errno("rename", from, to);
}

Status WriteFileReplacing(const std::string& path, const std::string& data) {
  std::string temporary = path + ".tmp";
  int fd = OpenRetrying(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Errno("create", temporary);
  const char* at = data.data();
  size_t left = data.size();
  Status failed;
  while (left > 0 && failed.ok()) {
    ssize_t n = write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = Errno("write", temporary);
    } else {
      at += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (failed.ok() && fsync(fd) != 0) failed = Errno("flush", temporary);
  if (close(fd) != 0 && failed.ok()) failed = Errno("close", temporary);
  if (failed.ok() && rename(temporary.c_str(), path.c_str()) != 0) {
    failed = Errno("rename", temporary, path);
  }
  if (!failed.ok()) {
    unlink(temporary.c_str());
    return failed;
  }
  // The rename is a change of the folder: it lasts once the folder is flushed.
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir = OpenRetrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Ok();
}

Status CopyFile(const std::string& from, const std::string& to) {
  int in = OpenRetrying(AT_FDCWD, from.c_str(), O_RDONLY);
  if (in < 0) return Errno("open", from);
  struct stat source {};
  if (fstat(in, &source) != 0 || S_ISDIR(source.st_mode)) {
    Status failed = S_ISDIR(source.st_mode) ? Failure("copy", from, SystemErrorText(EISDIR), to)
                                            : Errno("read", from);
    close(in);
    return failed;
  }
  // Copying a file onto itself would truncate it before the first read.
  struct stat target {};
  if (stat(to.c_str(), &target) == 0 && target.st_dev == source.st_dev &&
      target.st_ino == source.st_ino) {
    close(in);
    return Failure("copy", from, "source and target are the same file", to);
  }
  int out = OpenRetrying(AT_FDCWD, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, source.st_mode & 0777);
  if (out < 0) {
    Status failed = Errno("create", to);
    close(in);
    return failed;
  }
  Status result = CopyBytes(in, out, from, to);
  close(in);
  // The copy usually replaces a program's file next; it must be on the disk
  // before that, or a crash could leave an empty file in its place.
  if (result.ok() && fsync(out) != 0) result = Errno("write", to);
  if (close(out) != 0 && result.ok()) result = Errno("write", to);
  if (!result.ok()) unlink(to.c_str());
  return result;
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  ListRegularFiles(dir, names);
  closedir(dir);
  return names;
}

Status SetFileAttributes(const std::string& path, uint32_t attributes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Errno("set attributes", path);
  if (chmod(path.c_str(), ModeWithAttributes(st.st_mode, attributes)) != 0) {
    return Errno("set attributes", path);
  }
  return Ok();
}

Status SetFileTimes(const std::string& path, const FileTimes& times) {
  // Linux keeps no settable creation time; access and modification are set.
  timespec ts[2] = {ToTimespec(times.access), ToTimespec(times.modification)};
  return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0 ? Ok() : Errno("set times", path);
}

int64_t ReadFileStart(const std::string& path, char* buffer, int64_t size) {
  int fd = OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  int64_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  close(fd);
  return done;
}

void UseComponentWalkForTesting(bool on) {
  openat2Works.store(!on);
}

Status OpenFolderTree(const std::string& root, FolderTree& out) {
  out.root = root;
  out.handle = OpenRetrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  return out.handle >= 0 ? Ok() : Errno("open folder", root);
}

void CloseFolderTree(FolderTree& tree) {
  CloseQuietly(static_cast<int>(tree.handle));
  tree.handle = -1;
}

Status CreateDirectoriesBelow(const FolderTree& tree, const std::string& relative) {
  const std::string path = FullPath(tree, relative);
  int rootFd = static_cast<int>(tree.handle);
  if (rootFd < 0) return Failure("create folder", path, SystemErrorText(EBADF));
  if (HasDotDot(relative)) return Failure("create folder", path, SystemErrorText(EPERM));
  // Usually the folder is there already: one lookup settles it.
  int existing = OpenBelow(rootFd, relative, O_RDONLY | O_DIRECTORY);
  if (existing >= 0) {
    close(existing);
    return Ok();
  }
  int dirFd = rootFd;
  size_t start = 0;
  Status result;
  while (result.ok() && start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    std::string part = relative.substr(start, slash - start);
    std::string partPath = FullPath(tree, relative.substr(0, slash));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (mkdirat(dirFd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      result = Errno("create folder", partPath);
      break;
    }
    // Whatever already stood there must be a real folder, not a link to one.
    int next = OpenRetrying(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0) result = Errno("open folder", partPath);
    if (dirFd != rootFd) close(dirFd);
    dirFd = next;
  }
  if (dirFd >= 0 && dirFd != rootFd) close(dirFd);
  return result;
}

Status CreateFileBelow(const FolderTree& tree, const std::string& relative, uint32_t attributes,
                       bool executable, OutputFile& out) {
  out = OutputFile{};
  const std::string path = FullPath(tree, relative);
  int rootFd = static_cast<int>(tree.handle);
  std::string leaf = LastPart(relative);
  if (rootFd < 0 || leaf.empty() || leaf == "." || leaf == "..") {
    return Failure("create", path, SystemErrorText(EINVAL));
  }
  mode_t mode = executable ? 0777 : 0666;  // the umask narrows it as usual
  if (attributes & kAttrReadOnly) mode &= ~static_cast<mode_t>(0222);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  int fd = OpenBelow(rootFd, relative, flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Replacing by removal: writing into an existing file would also write
    // into every hard link to it and through a symbolic link to wherever it
    // points. A folder in the way stays and the creation fails.
    std::string dirPart = DirectoryPart(relative);
    int parent = dirPart.empty() ? rootFd : OpenBelow(rootFd, dirPart, O_RDONLY | O_DIRECTORY);
    if (parent < 0) return Errno("open folder", FullPath(tree, dirPart));
    if (unlinkat(parent, leaf.c_str(), 0) == 0)
      fd = OpenRetrying(parent, leaf.c_str(), flags, mode);
    int saved = errno;
    if (parent != rootFd) close(parent);
    errno = saved;
  }
  if (fd < 0) return Errno("create", path);
  out.handle = fd;
  out.folder = rootFd;
  out.name = relative;
  return Ok();
}

Status WriteOutputFile(OutputFile& file, const char* data, int64_t size) {
  if (file.handle < 0) return Failure("write", file.name, SystemErrorText(EBADF));
  if (!WriteAll(static_cast<int>(file.handle), data, size)) return Errno("write", file.name);
  return Ok();
}

Status SetOutputFileTimes(OutputFile& file, const FileTimes& times) {
  if (file.handle < 0) return Failure("set times", file.name, SystemErrorText(EBADF));
  timespec ts[2] = {ToTimespec(times.access), ToTimespec(times.modification)};
  if (futimens(static_cast<int>(file.handle), ts) != 0) return Errno("set times", file.name);
  return Ok();
}

Status CloseOutputFile(OutputFile& file) {
  Status result;
  if (file.handle < 0) {
    result = Failure("close", file.name, SystemErrorText(EBADF));
  } else if (close(static_cast<int>(file.handle)) != 0) {
    result = Errno("close", file.name);
  }
  if (!result.ok() && file.folder >= 0) RemoveBelow(static_cast<int>(file.folder), file.name);
  file = OutputFile{};
  return result;
}

void DiscardOutputFile(OutputFile& file) {
  CloseQuietly(static_cast<int>(file.handle));
  if (file.folder >= 0) RemoveBelow(static_cast<int>(file.folder), file.name);
  file = OutputFile{};
}

Status SetFileAttributesBelow(const FolderTree& tree, const std::string& relative,
                              uint32_t attributes) {
  const std::string path = FullPath(tree, relative);
  if (tree.handle < 0 || relative.empty()) {
    return Failure("set attributes", path, SystemErrorText(EINVAL));
  }
  int fd = OpenBelow(static_cast<int>(tree.handle), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Errno("open", path);
  struct stat st {};
  Status result;
  if (fstat(fd, &st) != 0 || fchmod(fd, ModeWithAttributes(st.st_mode, attributes)) != 0) {
    result = Errno("set attributes", path);
  }
  close(fd);
  return result;
}

// ------------------------------------------------------------ replacing files

namespace {

// The folder that holds `relative`, opened as OpenBelow opens it, and the last
// component's name in it.
struct ParentOf {
  int fd = -1;
  bool owned = false;
  std::string leaf;
  ParentOf(const FolderTree& tree, const std::string& relative) : leaf(LastPart(relative)) {
    int rootFd = static_cast<int>(tree.handle);
    std::string dirPart = DirectoryPart(relative);
    if (rootFd < 0 || HasDotDot(relative) || leaf.empty() || leaf == ".") {
      errno = rootFd < 0 ? EBADF : EINVAL;
      return;
    }
    if (dirPart.empty()) {
      fd = rootFd;
      return;
    }
    fd = OpenBelow(rootFd, dirPart, O_RDONLY | O_DIRECTORY);
    owned = fd >= 0;
  }
  ~ParentOf() {
    if (owned) close(fd);
  }
  ParentOf(const ParentOf&) = delete;
  ParentOf& operator=(const ParentOf&) = delete;
  bool ok() const { return fd >= 0; }
};

Status SyncFd(int fd, const std::string& path) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // A folder on a file system that cannot sync folders has nothing to force.
  if (rc != 0 && errno != EINVAL) return Errno("sync", path);
  return Ok();
}

}  // namespace

EntryKind KindBelow(const FolderTree& tree, const std::string& relative) {
  ParentOf parent(tree, relative);
  struct stat st {};
  if (!parent.ok() || fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::kNone;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

Status OpenFolderBelow(const FolderTree& tree, const std::string& relative, FolderTree& out) {
  out = FolderTree{};
  out.root = FullPath(tree, relative);
  if (tree.handle < 0) return Failure("open folder", out.root, SystemErrorText(EBADF));
  int fd = OpenBelow(static_cast<int>(tree.handle), relative, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Errno("open folder", out.root);
  out.handle = fd;
  return Ok();
}

Status CreateFolderBelow(const FolderTree& tree, const std::string& relative) {
  const std::string path = FullPath(tree, relative);
  ParentOf parent(tree, relative);
  if (!parent.ok()) return Errno("create folder", path);
  if (mkdirat(parent.fd, parent.leaf.c_str(), 0777) == 0) return Ok();
  Status failed = Errno("create folder", path);
  if (failed.code == EEXIST) {
    struct stat st {};
    if (fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return Ok();
    }
  }
  return failed;
}

Status ListFilesBelow(const FolderTree& tree, const std::string& relative,
                      std::vector<std::string>& names) {
  names.clear();
  const std::string path = FullPath(tree, relative);
  if (tree.handle < 0) return Failure("list", path, SystemErrorText(EBADF));
  int fd = OpenBelow(static_cast<int>(tree.handle), relative, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Errno("list", path);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    Status failed = Errno("list", path);
    close(fd);
    return failed;
  }
  ListRegularFiles(dir, names);
  closedir(dir);
  return Ok();
}

Status LinkBelow(const FolderTree& tree, const std::string& existing, const std::string& newName) {
  const std::string from = FullPath(tree, existing);
  const std::string to = FullPath(tree, newName);
  ParentOf a(tree, existing);
  if (!a.ok()) return Errno("link", from, to);
  ParentOf b(tree, newName);
  if (!b.ok()) return Errno("link", from, to);
  if (linkat(a.fd, a.leaf.c_str(), b.fd, b.leaf.c_str(), 0) != 0) return Errno("link", from, to);
  return Ok();
}

Status CopyFileBelow(const FolderTree& tree, const std::string& existing,
                     const std::string& newName) {
  const std::string from = FullPath(tree, existing);
  const std::string to = FullPath(tree, newName);
  if (tree.handle < 0) return Failure("copy", from, SystemErrorText(EBADF), to);
  int rootFd = static_cast<int>(tree.handle);
  int in = OpenBelow(rootFd, existing, O_RDONLY | O_NONBLOCK);
  if (in < 0) return Errno("open", from);
  struct stat source {};
  if (fstat(in, &source) != 0 || !S_ISREG(source.st_mode)) {
    Status failed = S_ISREG(source.st_mode) ? Errno("read", from)
                                            : Failure("copy", from, "not a regular file", to);
    close(in);
    return failed;
  }
  int out = OpenBelow(rootFd, newName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (out < 0) {
    Status failed = Errno("create", to);
    close(in);
    return failed;
  }
  Status result = CopyBytes(in, out, from, to);
  close(in);
  if (result.ok()) result = SyncFd(out, to);
  if (close(out) != 0 && result.ok()) result = Errno("write", to);
  if (result.ok()) result = CopyOwnerBelow(tree, existing, newName);
  if (!result.ok()) RemoveBelow(rootFd, newName);
  return result;
}

Status RenameBelow(const FolderTree& tree, const std::string& from, const std::string& to) {
  const std::string fromPath = FullPath(tree, from);
  const std::string toPath = FullPath(tree, to);
  ParentOf a(tree, from);
  if (!a.ok()) return Errno("rename", fromPath, toPath);
  ParentOf b(tree, to);
  if (!b.ok()) return Errno("rename", fromPath, toPath);
  if (renameat(a.fd, a.leaf.c_str(), b.fd, b.leaf.c_str()) != 0) {
    return Errno("rename", fromPath, toPath);
  }
  return Ok();
}

Status RemoveFileBelow(const FolderTree& tree, const std::string& relative) {
  const std::string path = FullPath(tree, relative);
  ParentOf parent(tree, relative);
  if (!parent.ok()) return Errno("delete", path);
  if (unlinkat(parent.fd, parent.leaf.c_str(), 0) != 0) return Errno("delete", path);
  return Ok();
}

Status DeleteTreeBelow(const FolderTree& tree, const std::string& relative) {
  const std::string path = FullPath(tree, relative);
  ParentOf parent(tree, relative);
  if (!parent.ok()) return errno == ENOENT ? Ok() : Errno("delete", path);
  struct stat st {};
  if (fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Ok() : Errno("delete", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    return unlinkat(parent.fd, parent.leaf.c_str(), 0) == 0 ? Ok() : Errno("delete", path);
  }
  return DeleteTreeAt(parent.fd, parent.leaf.c_str()) ? Ok() : Errno("delete folder", path);
}

Status SyncBelow(const FolderTree& tree, const std::string& relative) {
  const std::string path = FullPath(tree, relative);
  if (tree.handle < 0) return Failure("sync", path, SystemErrorText(EBADF));
  int fd = OpenBelow(static_cast<int>(tree.handle), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Errno("sync", path);
  Status result = SyncFd(fd, path);
  close(fd);
  return result;
}

Status CopyOwnerBelow(const FolderTree& tree, const std::string& from, const std::string& to) {
  const std::string fromPath = FullPath(tree, from);
  const std::string toPath = FullPath(tree, to);
  ParentOf a(tree, from);
  struct stat source {};
  if (!a.ok() || fstatat(a.fd, a.leaf.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("read owner", fromPath);
  }
  if (tree.handle < 0) return Failure("set owner", toPath, SystemErrorText(EBADF));
  int fd = OpenBelow(static_cast<int>(tree.handle), to, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Errno("set owner", toPath);
  struct stat target {};
  Status result;
  if (fstat(fd, &target) != 0) {
    result = Errno("set owner", toPath);
  } else if ((target.st_uid != source.st_uid || target.st_gid != source.st_gid) &&
             fchown(fd, source.st_uid, source.st_gid) != 0 && errno != EPERM) {
    result = Errno("set owner", toPath);
  }
  // After the owner: a change of owner clears the set-id bits.
  if (result.ok() && fchmod(fd, source.st_mode & 07777) != 0)
    result = Errno("set permissions", toPath);
  close(fd);
  return result;
}

Status WriteNewFileBelow(const FolderTree& tree, const std::string& relative,
                         const std::string& data) {
  const std::string path = FullPath(tree, relative);
  if (tree.handle < 0) return Failure("create", path, SystemErrorText(EBADF));
  int fd = OpenBelow(static_cast<int>(tree.handle), relative,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("create", path);
  Status result;
  if (!WriteAll(fd, data.data(), static_cast<int64_t>(data.size()))) result = Errno("write", path);
  if (result.ok()) result = SyncFd(fd, path);
  if (close(fd) != 0 && result.ok()) result = Errno("write", path);
  return result;
}

Status ReadFileBelow(const FolderTree& tree, const std::string& relative, std::string& data) {
  data.clear();
  const std::string path = FullPath(tree, relative);
  if (tree.handle < 0) return Failure("read", path, SystemErrorText(EBADF));
  int fd = OpenBelow(static_cast<int>(tree.handle), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Errno("read", path);
  char buffer[16384];
  Status result;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Errno("read", path);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return result;
}

Status LockFolder(const FolderTree& tree, FolderLock& out, bool& busy) {
  out = FolderLock{};
  busy = false;
  if (tree.handle < 0) return Failure("lock", tree.root, SystemErrorText(EBADF));
  // An open of its own: flock belongs to the open file description, and the
  // tree's descriptor may be closed and reopened independently of the lock.
  // The folder itself is locked, so no lock file can ever clash with a name
  // that an application or its package uses.
  int fd = OpenRetrying(static_cast<int>(tree.handle), ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Errno("lock", tree.root);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Status failed = Errno("lock", tree.root);
    busy = failed.code == EWOULDBLOCK;
    close(fd);
    return failed;
  }
  out.handle = fd;
  return Ok();
}

void UnlockFolder(FolderLock& lock) {
  CloseQuietly(static_cast<int>(lock.handle));
  lock = FolderLock{};
}

}  // namespace platform
