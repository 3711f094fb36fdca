#include "unzip/zip_reader.h"

#include <unzip.h>

#include "platform/fs.h"

namespace zip {

namespace {

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;
// Entry data moves through a buffer of this size; no entry is held whole.
constexpr unsigned kPieceSize = 16384;
constexpr uint32_t kZip64Marker = 0xFFFFFFFFu;

unzFile Handle(void* file) {
  return static_cast<unzFile>(file);
}

uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

uint64_t UnixSecondsToFileTime(int32_t seconds) {
  return static_cast<uint64_t>(static_cast<int64_t>(seconds) * kTicksPerSecond +
                               kUnixEpochAsFileTime);
}

// Whether the extra area holds a ZIP64 extended-information field (tag 1).
bool HasZip64Field(const unsigned char* extra, size_t size) {
  size_t at = 0;
  while (at + 4 <= size) {
    uint16_t tag = Le16(extra + at);
    uint16_t length = Le16(extra + at + 2);
    if (tag == 0x0001) return true;
    at += 4 + static_cast<size_t>(length);
  }
  return false;
}

}  // namespace

uint32_t AttributesFromExternal(uint32_t a, bool madeOnUnix) {
  uint32_t attributes = platform::kAttrNormal;
  const uint32_t unixType = (a >> 16) & 0170000;
  bool folder = madeOnUnix && unixType != 0 ? unixType == 0040000 : (a & (1u << 4)) != 0;
  if (folder) attributes = platform::kAttrDirectory | platform::kAttrNormal;
  if (a & (1u << 5)) attributes |= platform::kAttrArchive;
  if (a & (1u << 1)) attributes |= platform::kAttrHidden;
  if (!(a & (1u << 23)) || (a & 1u)) attributes |= platform::kAttrReadOnly;
  if (a & (1u << 2)) attributes |= platform::kAttrSystem;
  return attributes;
}

uint64_t DosTimeToFileTime(uint32_t dosDateTime) {
  unsigned date = dosDateTime >> 16;
  unsigned time = dosDateTime & 0xFFFF;
  unsigned day = date & 31;
  unsigned month = (date >> 5) & 15;
  unsigned year = (date >> 9) + 1980;
  unsigned second = (time & 31) * 2;
  unsigned minute = (time >> 5) & 63;
  unsigned hour = time >> 11;
  if (day < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return 0;
  int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(seconds * kTicksPerSecond + kUnixEpochAsFileTime);
}

void ApplyExtendedTimestamp(const char* extraText, size_t size, ZipEntry& entry) {
  if (size < 5) return;
  const auto* extra = reinterpret_cast<const unsigned char*>(extraText);
  size_t at = 0;
  while (at + 4 <= size) {
    uint16_t tag = Le16(extra + at);
    size_t length = Le16(extra + at + 2);
    const unsigned char* data = extra + at + 4;
    if (tag == 0x5455) {  // "UT"
      // A field that claims more than the area holds keeps only what is there.
      if (length > size - at - 4) length = size - at - 4;
      if (length < 1) return;
      unsigned flags = data[0];
      size_t next = 1;
      uint64_t* targets[3] = {&entry.modificationTime, &entry.accessTime, &entry.creationTime};
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (next + 4 > length) break;
        *targets[bit] = UnixSecondsToFileTime(static_cast<int32_t>(Le32(data + next)));
        next += 4;
      }
      return;
    }
    at += 4 + length;
  }
}

ZipReader::ZipReader() : name_(65536), extra_(65536), buffer_(new char[kPieceSize]) {}

ZipReader::~ZipReader() {
  Close();
}

ZipResult ZipReader::Open(const std::string& path) {
  if (file_) return kZipAlreadyOpen;
  if (path.empty()) return kZipBadArgument;
  // minizip opens with fopen "rb", which shares the file with other readers.
  unzFile file = unzOpen64(path.c_str());
  if (!file) return kZipOpenFailed;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(file, &global) != UNZ_OK || global.number_entry > 0xFFFFFFFFu) {
    unzClose(file);
    return kZipOpenFailed;
  }
  file_ = file;
  declared_ = static_cast<uint32_t>(global.number_entry);
  current_ = -1;  // minizip stands on the first entry, if it could read it
  return kZipOk;
}

ZipResult ZipReader::Close() {
  if (!file_) return kZipNotOpen;
  unzClose(Handle(file_));
  file_ = nullptr;
  declared_ = 0;
  current_ = -1;
  return kZipOk;
}

ZipResult ZipReader::MoveTo(uint32_t index) {
  if (current_ == index) return kZipOk;
  entryRead_ = false;
  if (current_ < 0 || index < current_) {
    current_ = -1;
    if (unzGoToFirstFile(Handle(file_)) != UNZ_OK) return kZipInfoFailed;
    current_ = 0;
  }
  while (current_ < index) {
    if (unzGoToNextFile(Handle(file_)) != UNZ_OK) {
      current_ = -1;
      return kZipInfoFailed;
    }
    ++current_;
  }
  return kZipOk;
}

ZipResult ZipReader::GetEntry(uint32_t index, ZipEntry& entry) {
  if (!file_) return kZipNotOpen;
  if (index >= declared_) return kZipBadArgument;
  if (ZipResult moved = MoveTo(index); moved != kZipOk) return moved;
  if (entryRead_) {
    entry = entry_;
    return kZipOk;
  }

  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(Handle(file_), &info, name_.data(), name_.size(), extra_.data(),
                              extra_.size(), nullptr, 0) != UNZ_OK) {
    // Tell an unreadable extra field from an unreadable record.
    bool recordReadable = unzGetCurrentFileInfo64(Handle(file_), &info, name_.data(), name_.size(),
                                                  nullptr, 0, nullptr, 0) == UNZ_OK;
    return recordReadable ? kZipExtraFailed : kZipInfoFailed;
  }
  if (info.size_filename >= name_.size()) return kZipInfoFailed;
  size_t extraSize = info.size_file_extra;

  ZipEntry& e = entry_;
  e = ZipEntry{};
  e.index = index;
  e.name.assign(name_.data(), info.size_filename);
  const bool madeOnUnix = (info.version >> 8) == 3;
  e.attributes = AttributesFromExternal(static_cast<uint32_t>(info.external_fa), madeOnUnix);
  uint64_t dosTime = DosTimeToFileTime(static_cast<uint32_t>(info.dosDate));
  e.accessTime = e.creationTime = e.modificationTime = dosTime;
  ApplyExtendedTimestamp(extra_.data(), extraSize, e);

  e.needsZip64 = info.compressed_size >= kZip64Marker || info.uncompressed_size >= kZip64Marker ||
                 HasZip64Field(reinterpret_cast<const unsigned char*>(extra_.data()), extraSize);
  e.compressedSize = static_cast<uint32_t>(
      info.compressed_size >= kZip64Marker ? kZip64Marker : info.compressed_size);
  e.uncompressedSize = static_cast<uint32_t>(
      info.uncompressed_size >= kZip64Marker ? kZip64Marker : info.uncompressed_size);
  e.encrypted = (info.flag & 1) != 0;
  e.method = static_cast<uint16_t>(info.compression_method);
  e.crc = static_cast<uint32_t>(info.crc);

  uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
  bool regularUnixFile = madeOnUnix && (mode & 0170000) == 0100000;
  e.executable = regularUnixFile && (mode & 0111) != 0;
  entryRead_ = true;
  entry = e;
  return kZipOk;
}

ZipResult ZipReader::UnpackToFile(uint32_t index, const std::string& path) {
  size_t slash = path.rfind(platform::kPathSeparator);
  if (slash == std::string::npos) return UnpackToFile(index, ".", path);
  std::string folder =
      slash == 0 ? std::string(1, platform::kPathSeparator) : path.substr(0, slash);
  return UnpackToFile(index, folder, path.substr(slash + 1));
}

ZipResult ZipReader::UnpackToFile(uint32_t index, const std::string& root,
                                  const std::string& relative) {
  if (!file_) return kZipNotOpen;
  platform::FolderTree tree;
  if (!platform::OpenFolderTree(root, tree)) return kZipOpenFailed;
  ZipResult result = UnpackToFile(index, tree, relative);
  platform::CloseFolderTree(tree);
  return result;
}

ZipResult ZipReader::UnpackToFile(uint32_t index, const platform::FolderTree& tree,
                                  const std::string& relative) {
  failure_.clear();
  if (!file_) return Fail(kZipNotOpen, "the archive is not open");
  if (index >= declared_) return Fail(kZipBadArgument, "no such entry");
  ZipEntry entry;
  if (ZipResult read = GetEntry(index, entry); read != kZipOk) {
    return Fail(read, "the entry's information cannot be read");
  }
  if (entry.IsDirectory()) return kZipOk;
  // Without a password the data would only fail its CRC after being written.
  if (entry.needsZip64) return Fail(kZipDataFailed, "a ZIP64 entry, which is not supported");
  if (entry.encrypted) return Fail(kZipDataFailed, "an encrypted entry, which is not supported");
  // The library passes some methods it cannot unpack through as raw bytes.
  if (entry.method != 0 && entry.method != Z_DEFLATED) {
    return Fail(kZipDataFailed, "unsupported compression method " + std::to_string(entry.method));
  }

  platform::OutputFile out;
  if (platform::Status created =
          platform::CreateFileBelow(tree, relative, entry.attributes, entry.executable, out);
      !created) {
    return Fail(kZipOpenFailed, created.ToString());
  }
  if (unzOpenCurrentFile(Handle(file_)) != UNZ_OK) {
    platform::DiscardOutputFile(out);
    return Fail(kZipDataFailed, "the entry's data cannot be read");
  }
  bool failed = false;
  std::string why;
  uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    int n = unzReadCurrentFile(Handle(file_), buffer_.get(), kPieceSize);
    if (n < 0) {
      failed = true;
      why = "the compressed data is damaged";
      break;
    }
    if (n == 0) break;
    if (platform::Status wrote = platform::WriteOutputFile(out, buffer_.get(), n); !wrote) {
      failed = true;
      why = wrote.ToString();
      break;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.get()), static_cast<uInt>(n));
    written += static_cast<uint64_t>(n);
  }
  // A stream that ends early is caught by its byte count, any other damage by
  // the CRC of what was written.
  if (!failed && written != entry.uncompressedSize) {
    failed = true;
    why = "the data ends after " + std::to_string(written) + " of " +
          std::to_string(entry.uncompressedSize) + " bytes";
  }
  if (!failed && crc != entry.crc) {
    failed = true;
    why = "bad CRC";
  }
  if (unzCloseCurrentFile(Handle(file_)) != UNZ_OK && !failed) {
    failed = true;
    why = "the compressed data is damaged";
  }
  if (failed) {
    platform::DiscardOutputFile(out);
    return Fail(kZipDataFailed, why);
  }
  platform::SetOutputFileTimes(out, {entry.creationTime, entry.accessTime, entry.modificationTime});
  if (platform::Status closed = platform::CloseOutputFile(out); !closed) {
    return Fail(kZipDataFailed, closed.ToString());
  }
  return kZipOk;
}

ZipResult ZipReader::EntrySpan(uint32_t index, uint64_t& begin, uint64_t& end) {
  if (!file_) return kZipNotOpen;
  ZipEntry entry;
  if (ZipResult read = GetEntry(index, entry); read != kZipOk) return read;
  // Opened raw: nothing is inflated or decrypted, only the local header read.
  int method = 0;
  int level = 0;
  if (unzOpenCurrentFile3(Handle(file_), &method, &level, 1, nullptr) != UNZ_OK) {
    return kZipInfoFailed;
  }
  constexpr uint64_t kLocalHeaderSize = 30;
  uint64_t data = static_cast<uint64_t>(unzGetCurrentFileZStreamPos64(Handle(file_)));
  int extra = unzGetLocalExtrafield(Handle(file_), nullptr, 0);
  unzCloseCurrentFile(Handle(file_));
  // minizip has checked that the local name is as long as the directory's.
  uint64_t header =
      kLocalHeaderSize + entry.name.size() + static_cast<uint64_t>(extra < 0 ? 0 : extra);
  if (extra < 0 || data < header) return kZipInfoFailed;
  begin = data - header;
  end = data + entry.compressedSize;
  return kZipOk;
}

}  // namespace zip
