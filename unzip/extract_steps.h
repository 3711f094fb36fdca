// The steps of ExtractAll, for the extractor itself and its tests.
#pragma once

#include <cstdint>
#include <string>

namespace zip {

class ZipReader;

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

// Whether two of the first `count` entries share bytes of the archive (local
// header plus compressed data): one stream listed many times would be
// written many times over. Entries whose local header cannot be read are left
// out here; they fail when they are unpacked.
bool EntriesOverlap(ZipReader& reader, uint32_t count);

}  // namespace zip
