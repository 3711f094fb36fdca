#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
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

bool CreateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && DirectoryExists(path);
}

bool DeleteFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(path.c_str()) == 0;
}

bool DeleteTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  return DeleteTreeAt(AT_FDCWD, path.c_str());
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  int in = OpenRetrying(AT_FDCWD, from.c_str(), O_RDONLY);
  if (in < 0) return false;
  struct stat source {};
  if (fstat(in, &source) != 0 || S_ISDIR(source.st_mode)) {
    close(in);
    return false;
  }
  // Copying a file onto itself would truncate it before the first read.
  struct stat target {};
  if (stat(to.c_str(), &target) == 0 && target.st_dev == source.st_dev &&
      target.st_ino == source.st_ino) {
    close(in);
    return false;
  }
  int out = OpenRetrying(AT_FDCWD, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, source.st_mode & 0777);
  if (out < 0) {
    close(in);
    return false;
  }
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer.get(), n)) {
      ok = false;
      break;
    }
  }
  close(in);
  // The copy usually replaces a program's file next; it must be on the disk
  // before that, or a crash could leave an empty file in its place.
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular =
          fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return chmod(path.c_str(), ModeWithAttributes(st.st_mode, attributes)) == 0;
}

bool SetFileTimes(const std::string& path, const FileTimes& times) {
  // Linux keeps no settable creation time; access and modification are set.
  timespec ts[2] = {ToTimespec(times.access), ToTimespec(times.modification)};
  return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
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

bool OpenFolderTree(const std::string& root, FolderTree& out) {
  out.handle = OpenRetrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  return out.handle >= 0;
}

void CloseFolderTree(FolderTree& tree) {
  CloseQuietly(static_cast<int>(tree.handle));
  tree.handle = -1;
}

bool CreateDirectoriesBelow(const FolderTree& tree, const std::string& relative) {
  int rootFd = static_cast<int>(tree.handle);
  if (rootFd < 0 || HasDotDot(relative)) return false;
  // Usually the folder is there already: one lookup settles it.
  int existing = OpenBelow(rootFd, relative, O_RDONLY | O_DIRECTORY);
  if (existing >= 0) {
    close(existing);
    return true;
  }
  int dirFd = rootFd;
  size_t start = 0;
  bool ok = true;
  while (ok && start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (mkdirat(dirFd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      ok = false;
      break;
    }
    // Whatever already stood there must be a real folder, not a link to one.
    int next = OpenRetrying(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dirFd != rootFd) close(dirFd);
    dirFd = next;
    ok = next >= 0;
  }
  if (dirFd >= 0 && dirFd != rootFd) close(dirFd);
  return ok;
}

bool CreateFileBelow(const FolderTree& tree, const std::string& relative, uint32_t attributes,
                     bool executable, OutputFile& out) {
  out = OutputFile{};
  int rootFd = static_cast<int>(tree.handle);
  std::string leaf = LastPart(relative);
  if (rootFd < 0 || leaf.empty() || leaf == "." || leaf == "..") return false;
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
    if (parent < 0) return false;
    if (unlinkat(parent, leaf.c_str(), 0) == 0)
      fd = OpenRetrying(parent, leaf.c_str(), flags, mode);
    if (parent != rootFd) close(parent);
  }
  if (fd < 0) return false;
  out.handle = fd;
  out.folder = rootFd;
  out.name = relative;
  return true;
}

bool WriteOutputFile(OutputFile& file, const char* data, int64_t size) {
  if (file.handle < 0) return false;
  return WriteAll(static_cast<int>(file.handle), data, size);
}

bool SetOutputFileTimes(OutputFile& file, const FileTimes& times) {
  if (file.handle < 0) return false;
  timespec ts[2] = {ToTimespec(times.access), ToTimespec(times.modification)};
  return futimens(static_cast<int>(file.handle), ts) == 0;
}

bool CloseOutputFile(OutputFile& file) {
  bool ok = file.handle >= 0 && close(static_cast<int>(file.handle)) == 0;
  if (!ok && file.folder >= 0) RemoveBelow(static_cast<int>(file.folder), file.name);
  file = OutputFile{};
  return ok;
}

void DiscardOutputFile(OutputFile& file) {
  CloseQuietly(static_cast<int>(file.handle));
  if (file.folder >= 0) RemoveBelow(static_cast<int>(file.folder), file.name);
  file = OutputFile{};
}

bool SetFileAttributesBelow(const FolderTree& tree, const std::string& relative,
                            uint32_t attributes) {
  if (tree.handle < 0 || relative.empty()) return false;
  int fd = OpenBelow(static_cast<int>(tree.handle), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && fchmod(fd, ModeWithAttributes(st.st_mode, attributes)) == 0;
  close(fd);
  return ok;
}

}  // namespace platform
