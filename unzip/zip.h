// Unpacking a ZIP archive into a folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zip {

// Called after each entry with entries done, entry total and the current path;
// returning false cancels the extraction.
using ProgressHandler = std::function<bool(uint32_t done, uint32_t total, const std::string& path)>;

// 1 when every entry was unpacked (or a progress handler cancelled), 0 when the
// archive was found but unpacking failed, -1 when an argument is missing or no
// file exists at the archive path.
int ExtractAll(const std::string& archivePath, const std::string& targetFolder,
               const ProgressHandler& onProgress = {});

}  // namespace zip

namespace zip {

// The state of one ExtractAll call.
struct Extractor {
  bool cancel = false;
  uint32_t total = 0;
  uint32_t done = 0;
  uint32_t percent = 0;
  std::string currentPath;
  ProgressHandler onProgress;
};

// Records the progress in `extractor` and passes it to its handler; a handler
// that returns false sets the cancel flag.
void ExtractProgress(uint32_t done, uint32_t total, const std::string& path, Extractor& extractor);

// Whether the file starts like a ZIP archive with at least one entry: a local
// header signature and a non-zero 32-bit value at byte offset 24.
bool IsZipFile(const std::string& path);

// Creates every missing folder along `path`; true when it is a folder at the end.
bool EnsureDirectoryPath(const std::string& path);

// The path below the target folder at which an entry named `name` is unpacked,
// with "/" between components, every "\" of the name read as "/". False for a
// name that could reach outside the folder or is not a path: an absolute path,
// a drive letter, a ".." component, an empty component, a NUL byte.
bool EntryPathBelow(const std::string& name, std::string& relative);

}  // namespace zip
