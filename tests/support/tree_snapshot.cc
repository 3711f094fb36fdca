#include "tests/support/tree_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

void PrintTo(const Tree& tree, std::ostream* out) {
  constexpr size_t kShownBytes = 64;
  *out << "{";
  for (const auto& [name, data] : tree) {
    *out << "\n  " << name << ": ";
    bool text = data.size() <= kShownBytes && std::all_of(data.begin(), data.end(), [](char c) {
                  auto byte = static_cast<unsigned char>(c);
                  return (byte >= 0x20 && byte != 0x7f) || c == '\n';
                });
    if (data == "<folder>" || data.rfind("-> ", 0) == 0) {
      *out << data;
    } else if (text) {
      *out << '"';
      for (char c : data) *out << (c == '\n' ? std::string("\\x0a") : std::string(1, c));
      *out << '"';
    } else {
      uint64_t hash = 14695981039346656037ull;  // FNV-1a
      for (char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      char shown[32];
      std::snprintf(shown, sizeof shown, "%016llx", static_cast<unsigned long long>(hash));
      *out << data.size() << " bytes, hash " << shown;
    }
  }
  *out << "\n}";
}

}  // namespace testing_support
