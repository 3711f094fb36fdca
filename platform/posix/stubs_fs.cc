// Placeholder definitions until the file services land; they replace this file.
#include "platform/fs.h"

namespace platform {

bool FileExists(const std::string&) {
  return false;
}
bool DirectoryExists(const std::string&) {
  return false;
}
bool PathExists(const std::string&) {
  return false;
}
int64_t FileSize(const std::string&) {
  return -1;
}
bool CreateDirectory(const std::string&) {
  return false;
}
bool DeleteFile(const std::string&) {
  return false;
}
bool DeleteTree(const std::string&) {
  return false;
}
bool RenameReplace(const std::string&, const std::string&) {
  return false;
}
bool CopyFile(const std::string&, const std::string&) {
  return false;
}
std::vector<std::string> ListFiles(const std::string&) {
  return {};
}
bool SetFileAttributes(const std::string&, uint32_t) {
  return false;
}
bool SetFileTimes(const std::string&, const FileTimes&) {
  return false;
}

}  // namespace platform
