/*
 * Stands in for the C library's file calls with wrappers that work out where a write would land,
 * abort the process if that is outside the permitted folders, and otherwise pass the call on. A
 * wrapper hands its path to Check, which makes it absolute, resolves links through Landing and
 * compares the result with two folder strings set by ArmWriteGuard. Those strings are plain shared
 * state, so they are set before the atomic flag goes up. While the flag is down the wrappers only
 * forward. Nothing that Check runs may call a wrapped function, or the check would enter itself
 * again.
 */
#include "fuzz/support/write_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace fuzz {
namespace {

std::atomic<bool> armed{false};
// Written only while disarmed.
std::string allowed;
// Where libFuzzer saves a crash input (FUZZ_GUARD_EXEMPT): its handler runs
// while the guard is still armed.
std::string exempt;

// "." and ".." applied to an absolute path, without looking at the disk.
std::string Normalize(const std::string& path) {
  // Keeps a stack of parts: "/a/./b/../c" leaves "a" and "c" and gives "/a/c". Doubled and
  // trailing slashes vanish, and an empty stack gives "/".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    if (part == "..") {
      // At the root ".." has nothing to remove and stays at the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string Absolute(int dirFd, const char* path) {
  // An absolute path ignores dirFd, as the *at calls do. An empty result means that the starting
  // folder could not be found, which Check treats as the root.
  if (path[0] == '/') return Normalize(path);
  char base[PATH_MAX] = {};
  if (dirFd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) return {};
  } else {
    // The proc link of an open descriptor names its folder, so a path relative to dirFd can be
    // written out in full.
    std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
    if (n <= 0) return {};
    // readlink does not terminate its result; the call above leaves one byte free for this.
    base[n] = '\0';
  }
  return Normalize(std::string(base) + "/" + path);
}

bool Below(const std::string& path, const std::string& folder) {
  // The added slash keeps "/t/temp2" from counting as below "/t/temp". An empty folder contains
  // nothing, which is how an unset exemption works.
  return !folder.empty() && (path == folder || path.rfind(folder + "/", 0) == 0);
}

bool Inside(const std::string& path) {
  return Below(path, allowed) || Below(path, exempt);
}

// Where a write to `path` (absolute, normalized) lands: the folders on the
// way resolved through their links, and the last part too when it is a link
// that the call follows.
std::string Landing(const std::string& path, bool followLast, int depth = 0) {
  // Up to eight links in the last part are followed; the limit also ends a link that leads back to
  // itself.
  if (depth > 8) return "/";  // a chain of links: count it as outside
  size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::string leaf = path.substr(slash + 1);
  // The deepest folder on the way that exists, resolved; the rest as written.
  std::string existing = parent, rest;
  char real[PATH_MAX];
  // realpath fails on a path that does not exist yet, so parts move from existing to rest until it
  // succeeds. For "/a/b/c/f" where only "/a" exists, rest becomes "/b/c" and the real path of "/a"
  // goes in front.
  while (realpath(existing.c_str(), real) == nullptr) {
    size_t cut = existing.rfind('/');
    if (cut == std::string::npos || existing == "/") return "/";
    rest = existing.substr(cut) + rest;
    existing = cut == 0 ? "/" : existing.substr(0, cut);
  }
  std::string landed = Normalize(std::string(real) + rest + "/" + leaf);
  struct stat st;
  // lstat looks at the link itself, so a link whose target does not exist is still followed:
  // opening it for creation would make the file at the target.
  if (followLast && lstat(landed.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(landed.c_str(), target, sizeof target - 1);
    if (n <= 0) return "/";
    // A relative target counts from the folder that holds the link: "../x" in "/t/l" leads to
    // "/x".
    std::string next =
        target[0] == '/' ? std::string(target) : landed.substr(0, landed.rfind('/')) + "/" + target;
    return Landing(Normalize(next), true, depth + 1);
  }
  return landed;
}

void Check(int dirFd, const char* path, bool followLast, const char* call) {
  if (!armed.load() || path == nullptr) return;
  std::string absolute = Absolute(dirFd, path);
  // A path that could not be made absolute is judged as "/", which lies outside unless the root
  // itself is permitted.
  std::string landed = absolute.empty() ? std::string("/") : Landing(absolute, followLast);
  if (Inside(landed)) return;
  fprintf(stderr, "write guard: %s(\"%s\") would write to %s, outside %s\n", call, path,
          landed.c_str(), allowed.c_str());
  armed = false;  // let the crash handler save the input
  abort();
}

bool Writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

// Finds the definition that comes after this one in the library search order. Each wrapper keeps
// the pointer in a static, so the lookup runs once; calling the function by its plain name would
// enter the wrapper again.
template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The folder need not exist yet, since Landing resolves the part of the path that does. Arming
// comes last, so that no check sees half-set folders.
void ArmWriteGuard(const std::string& allowedFolder) {
  // Both as the guard will see them: through their links.
  allowed = Landing(Normalize(allowedFolder), true);
  const char* exemptFolder = getenv("FUZZ_GUARD_EXEMPT");
  // A relative or unset exemption becomes the empty string, which permits nothing.
  exempt = exemptFolder && exemptFolder[0] == '/' ? Landing(Normalize(exemptFolder), true)
                                                  : std::string();
  armed = true;
}

void DisarmWriteGuard() {
  armed = false;
}

}  // namespace fuzz

using fuzz::Check;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  // With O_NOFOLLOW the last part is judged as the name itself, not as what a link there points
  // to.
  if (fuzz::Writes(flags)) Check(AT_FDCWD, path, !(flags & O_NOFOLLOW), "open");
  static auto next = fuzz::Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (fuzz::Writes(flags)) Check(AT_FDCWD, path, !(flags & O_NOFOLLOW), "open64");
  static auto next = fuzz::Next<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (fuzz::Writes(flags)) Check(dirFd, path, !(flags & O_NOFOLLOW), "openat");
  static auto next = fuzz::Next<int (*)(int, const char*, int, ...)>("openat");
  return next(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (fuzz::Writes(flags)) Check(dirFd, path, !(flags & O_NOFOLLOW), "openat64");
  static auto next = fuzz::Next<int (*)(int, const char*, int, ...)>("openat64");
  return next(dirFd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  Check(AT_FDCWD, path, true, "creat");
  static auto next = fuzz::Next<int (*)(const char*, mode_t)>("creat");
  return next(path, mode);
}

static bool FopenWrites(const char* mode) {
  // "r" and "rb" only read, but "r+" can change the file. A null mode counts as reading.
  for (const char* c = mode; c && *c; ++c) {
    if (*c == 'w' || *c == 'a' || *c == '+') return true;
  }
  return false;
}

FILE* fopen(const char* path, const char* mode) {
  if (FopenWrites(mode)) Check(AT_FDCWD, path, true, "fopen");
  static auto next = fuzz::Next<FILE* (*)(const char*, const char*)>("fopen");
  return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (FopenWrites(mode)) Check(AT_FDCWD, path, true, "fopen64");
  static auto next = fuzz::Next<FILE* (*)(const char*, const char*)>("fopen64");
  return next(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  // mkdir does not follow a link in the last part, so the name itself is checked.
  Check(AT_FDCWD, path, false, "mkdir");
  static auto next = fuzz::Next<int (*)(const char*, mode_t)>("mkdir");
  return next(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
  Check(dirFd, path, false, "mkdirat");
  static auto next = fuzz::Next<int (*)(int, const char*, mode_t)>("mkdirat");
  return next(dirFd, path, mode);
}

int rmdir(const char* path) {
  Check(AT_FDCWD, path, false, "rmdir");
  static auto next = fuzz::Next<int (*)(const char*)>("rmdir");
  return next(path);
}

int unlink(const char* path) {
  // Removing a link takes away the link and not its target, so where the link stands is what
  // counts.
  Check(AT_FDCWD, path, false, "unlink");
  static auto next = fuzz::Next<int (*)(const char*)>("unlink");
  return next(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  Check(dirFd, path, false, "unlinkat");
  static auto next = fuzz::Next<int (*)(int, const char*, int)>("unlinkat");
  return next(dirFd, path, flags);
}

int rename(const char* from, const char* to) {
  // Both ends are checked, because the old name disappears from its folder just as the new one
  // appears in another.
  Check(AT_FDCWD, from, false, "rename");
  Check(AT_FDCWD, to, false, "rename");
  static auto next = fuzz::Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int fromFd, const char* from, int toFd, const char* to) {
  Check(fromFd, from, false, "renameat");
  Check(toFd, to, false, "renameat");
  static auto next = fuzz::Next<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
  Check(fromFd, from, false, "renameat2");
  Check(toFd, to, false, "renameat2");
  static auto next = fuzz::Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(fromFd, from, toFd, to, flags);
}

int link(const char* from, const char* to) {
  // Only the new name is checked, since the existing one stays where it is.
  Check(AT_FDCWD, to, false, "link");
  static auto next = fuzz::Next<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

int linkat(int fromFd, const char* from, int toFd, const char* to, int flags) {
  Check(toFd, to, false, "linkat");
  static auto next = fuzz::Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(fromFd, from, toFd, to, flags);
}

int symlink(const char* target, const char* path) {
  // The target is just text stored in the link and may point anywhere; a later write through the
  // link is judged by where it lands.
  Check(AT_FDCWD, path, false, "symlink");
  static auto next = fuzz::Next<int (*)(const char*, const char*)>("symlink");
  return next(target, path);
}

int symlinkat(const char* target, int dirFd, const char* path) {
  Check(dirFd, path, false, "symlinkat");
  static auto next = fuzz::Next<int (*)(const char*, int, const char*)>("symlinkat");
  return next(target, dirFd, path);
}

int chmod(const char* path, mode_t mode) {
  // chmod changes the file behind a link, so the link is followed.
  Check(AT_FDCWD, path, true, "chmod");
  static auto next = fuzz::Next<int (*)(const char*, mode_t)>("chmod");
  return next(path, mode);
}

int fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  // The flag decides whether the link or its target is changed, and the check follows the same
  // choice.
  Check(dirFd, path, !(flags & AT_SYMLINK_NOFOLLOW), "fchmodat");
  static auto next = fuzz::Next<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return next(dirFd, path, mode, flags);
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags) {
  Check(dirFd, path, !(flags & AT_SYMLINK_NOFOLLOW), "utimensat");
  static auto next =
      fuzz::Next<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
  return next(dirFd, path, times, flags);
}

int truncate(const char* path, off_t length) {
  Check(AT_FDCWD, path, true, "truncate");
  static auto next = fuzz::Next<int (*)(const char*, off_t)>("truncate");
  return next(path, length);
}

}  // extern "C"
