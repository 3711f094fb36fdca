#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "unzip/extract_steps.h"
#include "unzip/zip.h"
#include "unzip/zip_reader.h"

namespace zip {

namespace {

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
void ExtractProgress(uint32_t done, uint32_t total, const std::string& path, Extractor& extractor) {
  extractor.done = done;
  extractor.total = total;
  extractor.percent =
      total == 0 ? 0 : static_cast<uint32_t>(static_cast<double>(done) * 100.0 / total);
  extractor.currentPath = path;
  if (extractor.onProgress && !extractor.onProgress(done, total, path)) extractor.cancel = true;
}

// Reports progress and closes the reader on the way out of ExtractAll.
int Finish(ZipReader* reader, Extractor& extractor, int result,
           platform::FolderTree* tree = nullptr) {
  if (tree) platform::CloseFolderTree(*tree);
  if (reader && reader->IsOpen()) reader->Close();
  ExtractProgress(extractor.done, extractor.total, extractor.currentPath, extractor);
  return result;
}

// The folder part of a file's relative path, with its closing "/"; empty for
// a file directly in the target.
std::string ParentOf(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
}

}  // namespace

bool IsZipFile(const std::string& path) {
  unsigned char block[32];
  if (platform::ReadFileStart(path, reinterpret_cast<char*>(block), sizeof block) != 32) {
    return false;
  }
  if (block[0] != 0x50 || block[1] != 0x4B || block[2] != 0x03 || block[3] != 0x04) return false;
  uint32_t value = static_cast<uint32_t>(block[24]) | (static_cast<uint32_t>(block[25]) << 8) |
                   (static_cast<uint32_t>(block[26]) << 16) |
                   (static_cast<uint32_t>(block[27]) << 24);
  return static_cast<int32_t>(value) >= 1;
}

bool EnsureDirectoryPath(const std::string& path) {
  if (path.empty()) return false;
  std::string full = path;
  if (full.back() != platform::kPathSeparator) full += platform::kPathSeparator;
  for (size_t at = full.find(platform::kPathSeparator); at != std::string::npos;
       at = full.find(platform::kPathSeparator, at + 1)) {
    std::string prefix = full.substr(0, at + 1);
    if (!platform::PathExists(prefix) && !platform::CreateDirectory(prefix)) return false;
  }
  return platform::DirectoryExists(path);
}

bool EntryPathBelow(const std::string& name, std::string& relative) {
  relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.empty() || relative.find('\0') != std::string::npos) return false;
  if (relative[0] == '/') return false;
  if (relative.size() >= 2 && relative[1] == ':') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    // Only a folder entry's closing separator may leave an empty last part.
    if (part.empty()) return false;
    start = slash + 1;
  }
  return true;
}

bool EntriesOverlap(ZipReader& reader, uint32_t count) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t begin = 0;
    uint64_t end = 0;
    if (reader.EntrySpan(i, begin, end) == kZipOk) spans.emplace_back(begin, end);
  }
  std::sort(spans.begin(), spans.end());
  uint64_t reached = 0;  // the furthest end of the spans before
  for (const auto& [begin, end] : spans) {
    if (begin < reached) return true;
    reached = std::max(reached, end);
  }
  return false;
}

int ExtractAll(const std::string& archivePath, const std::string& targetFolder,
               const ProgressHandler& onProgress, std::string* why) {
  Extractor extractor;
  extractor.onProgress = onProgress;
  auto because = [why](std::string text) {
    if (why) *why = std::move(text);
  };

  if (archivePath.empty() || targetFolder.empty() || !platform::FileExists(archivePath)) {
    because(archivePath.empty() || targetFolder.empty() ? "no archive or no folder given"
                                                        : "no file " + archivePath);
    return Finish(nullptr, extractor, -1);
  }
  if (!platform::DirectoryExists(targetFolder) && !EnsureDirectoryPath(targetFolder)) {
    because(platform::LastSystemError("create folder", targetFolder).ToString());
    return Finish(nullptr, extractor, 0);
  }
  if (!IsZipFile(archivePath)) {
    because(archivePath + " is not a ZIP archive");
    return Finish(nullptr, extractor, 0);
  }

  ZipReader reader;
  if (reader.Open(archivePath) != kZipOk) {
    because("the directory of " + archivePath + " cannot be read");
    return Finish(nullptr, extractor, 0);
  }

  ZipEntry entry;
  uint32_t total = 0;
  while (reader.GetEntry(total, entry) == kZipOk) ++total;
  extractor.total = total;
  if (total == 0) {
    because("the archive holds no entries");
    return Finish(&reader, extractor, 0);
  }
  if (EntriesOverlap(reader, total)) {
    because("entries of the archive share bytes");
    return Finish(&reader, extractor, 0);
  }

  // Every write goes below this one open folder, so that nothing in the tree,
  // and no link in it, can send a file elsewhere.
  platform::FolderTree tree;
  if (platform::Status opened = platform::OpenFolderTree(targetFolder, tree); !opened) {
    because(opened.ToString());
    return Finish(&reader, extractor, 0);
  }

  std::string folder = targetFolder;
  if (folder.back() != platform::kPathSeparator) folder += platform::kPathSeparator;

  for (uint32_t i = 0;; ++i) {
    if (reader.GetEntry(i, entry) != kZipOk) {
      extractor.done = extractor.total;
      // An unreadable record before the declared end is a damaged archive:
      // reporting success here would install part of a package.
      if (i < reader.DeclaredEntries()) {
        because("entry " + std::to_string(i + 1) + " of " +
                std::to_string(reader.DeclaredEntries()) + " cannot be read");
      }
      return Finish(&reader, extractor, i < reader.DeclaredEntries() ? 0 : 1, &tree);
    }
    std::string relative;
    if (!EntryPathBelow(entry.name, relative)) {
      because("unsafe entry name " + entry.name + " (absolute, or out of the folder)");
      return Finish(&reader, extractor, 0, &tree);
    }
    std::string path = folder + relative;
    if (platform::kPathSeparator != '/') {
      for (char& c : path) {
        if (c == '/') c = platform::kPathSeparator;
      }
    }
    extractor.currentPath = path;

    // Some writers (Java's among them) leave the attributes of folder entries
    // empty; the closing separator still says what they are.
    if (entry.IsDirectory() || relative.back() == '/') {
      if (platform::Status made = platform::CreateDirectoriesBelow(tree, relative); !made) {
        because(entry.name + ": " + made.ToString());
        return Finish(&reader, extractor, 0, &tree);
      }
    } else {
      // Many writers list no folder entries at all; the folders of a file are
      // made under the same rules as folder entries.
      std::string parent = ParentOf(relative);
      if (!parent.empty()) {
        if (platform::Status made = platform::CreateDirectoriesBelow(tree, parent); !made) {
          because(entry.name + ": " + made.ToString());
          return Finish(&reader, extractor, 0, &tree);
        }
      }
      if (reader.UnpackToFile(i, tree, relative) != kZipOk) {
        because(entry.name + ": " + reader.LastFailure());
        return Finish(&reader, extractor, 0, &tree);
      }
      // Normal is how the file was created unless the entry said read-only.
      if (entry.attributes & platform::kAttrReadOnly) {
        platform::SetFileAttributesBelow(tree, relative, platform::kAttrNormal);
      }
    }
    ExtractProgress(i + 1, extractor.total, path, extractor);
    if (extractor.cancel) {
      platform::CloseFolderTree(tree);
      reader.Close();
      return 1;
    }
  }
}

}  // namespace zip
