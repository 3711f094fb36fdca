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
// file exists at the archive path. An archive whose entries share bytes (local
// header or data) is refused before anything is written. When `why` is
// given, a failure puts its reason there, naming the entry concerned.
int ExtractAll(const std::string& archivePath, const std::string& targetFolder,
               const ProgressHandler& onProgress = {}, std::string* why = nullptr);

}  // namespace zip
