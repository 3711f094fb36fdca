// Reading a ZIP archive: entry information by index and unpacking one entry
// into a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace zip {

// The result of every ZipReader operation.
enum ZipResult : uint32_t {
  kZipOk = 0,
  kZipOpenFailed = 0x200,       // the archive or the output file cannot be opened or created
  kZipDataFailed = 0x400,       // reading, inflating, checking or writing an entry failed
  kZipInfoFailed = 0x700,       // the entry's information cannot be read
  kZipExtraFailed = 0x800,      // the entry's extra field cannot be read
  kZipBadArgument = 0x10000,    // e.g. an index at or past the number of entries
  kZipNotOpen = 0x80000,        // the reader is not open
  kZipAlreadyOpen = 0x1000000,  // Open on a reader that is open
};

struct ZipEntry {
  uint32_t index = 0;       // position in the central directory, from 0
  std::string name;         // as stored, byte for byte, "/" or "\" included
  uint32_t attributes = 0;  // platform::FileAttribute bits, see AttributesFromExternal
  // 100-nanosecond intervals since 1601-01-01 UTC.
  uint64_t accessTime = 0;
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t method = 0;  // compression method; only 0 (stored) and 8 (deflated) unpack
  uint32_t crc = 0;     // CRC-32 of the unpacked bytes, as the directory gives it
  // A regular file whose Unix mode carries an execute bit.
  bool executable = false;
  // Sizes or offset that only the ZIP64 extension can hold; such an entry is
  // never unpacked (the minizip 1.1 that we build on mishandles them on 64-bit
  // systems, which would cut the file short without an error).
  bool needsZip64 = false;
  bool encrypted = false;

  bool IsDirectory() const { return (attributes & 16) != 0; }
};

// The Windows attribute set of an entry from its 32-bit external attributes:
// normal (128); directory (16) for the Unix folder type in the high 16 bits
// when the entry was made on Unix and gives a file type there, else for the
// DOS folder bit (4); archive (32) for bit 5; hidden (2) for bit 1; read-only
// (1) when the Unix owner-write bit (23) is clear or bit 0 is set; system (4)
// for bit 2. Any other Unix file type (a socket, a device, a pipe, a link)
// is a plain file, so that its data is never dropped as a folder's.
uint32_t AttributesFromExternal(uint32_t external, bool madeOnUnix);
// A DOS date (high 16 bits) and time (low 16 bits) as a file time, taken as
// UTC; 0 for a date that does not exist.
uint64_t DosTimeToFileTime(uint32_t dosDateTime);
// Replaces the entry's times with those of the first Info-ZIP extended
// timestamp field ("UT") of a central-directory extra area, as far as its data
// holds them.
void ApplyExtendedTimestamp(const char* extra, size_t size, ZipEntry& entry);

// One archive, read through minizip. Not for use by two threads at a time.
class ZipReader {
 public:
  ZipReader();
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive for reading (others may read it meanwhile) and reads its
  // central directory; kZipOpenFailed when either fails.
  ZipResult Open(const std::string& path);
  bool IsOpen() const { return file_ != nullptr; }
  // The number of entries the archive declares.
  uint32_t DeclaredEntries() const { return declared_; }

  // Entries are reached by walking the central directory, from its start when
  // `index` lies behind the last entry reached.
  ZipResult GetEntry(uint32_t index, ZipEntry& entry);

  // Unpacks the entry into the file `relative` below the folder `tree` (see
  // platform::CreateFileBelow: no folder is created, no link followed, an
  // existing file replaced). A directory entry gives kZipOk and writes nothing.
  // A method other than stored or deflated is kZipDataFailed before anything
  // is created. The CRC is checked here over every byte written, whatever the
  // library checks; a mismatch or a byte count other than the entry's size is
  // kZipDataFailed, and no partial file is left behind.
  ZipResult UnpackToFile(uint32_t index, const platform::FolderTree& tree,
                         const std::string& relative);
  // The same below the folder at the path `root`.
  ZipResult UnpackToFile(uint32_t index, const std::string& root, const std::string& relative);
  // The same for a whole path: its last component below its folder.
  ZipResult UnpackToFile(uint32_t index, const std::string& path);

  // The bytes of the archive that the entry occupies, [begin, end): its local
  // header and its compressed data. kZipInfoFailed when the local header
  // cannot be read.
  ZipResult EntrySpan(uint32_t index, uint64_t& begin, uint64_t& end);

  ZipResult Close();

  // Why the last UnpackToFile failed, in words ("bad CRC", "unsupported
  // compression method 14", "create /a/b: Permission denied"); empty after
  // one that succeeded.
  const std::string& LastFailure() const { return failure_; }

 private:
  ZipResult Fail(ZipResult result, std::string why) {
    failure_ = std::move(why);
    return result;
  }
  ZipResult MoveTo(uint32_t index);

  void* file_ = nullptr;  // the minizip handle
  uint32_t declared_ = 0;
  int64_t current_ = -1;  // index that minizip stands on, -1 when unknown
  ZipEntry entry_;        // the information of that entry, when `entryRead_`
  bool entryRead_ = false;
  std::vector<char> name_;
  std::vector<char> extra_;
  std::unique_ptr<char[]> buffer_;
  std::string failure_;
};

}  // namespace zip
