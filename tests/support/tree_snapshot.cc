#include "tests/support/tree_snapshot.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Tree SnapshotTree(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(e.path()).string();
    } else {
      tree[name] = e.is_directory() ? "<folder>" : ReadFile(e.path().string());
    }
  }
  return tree;
}

}  // namespace testing_support
