// Whole files and whole folder trees, for tests that compare what a folder
// holds before and after. Builds on every platform.
#pragma once

#include <map>
#include <ostream>
#include <string>

namespace testing_support {

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
// Every entry below `root`, hidden ones included, by its path relative to
// `root`: a file by its bytes, a folder as "<folder>", a link as "-> TARGET"
// (never followed), so that two snapshots compare a whole tree.
struct Tree : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};
Tree SnapshotTree(const std::string& root);
// How a failed comparison shows a tree: one line per entry, a short text as
// it is and any other file by its size and a hash. The bytes themselves
// (a copied program among them) would make the test framework diff them
// line by line, which takes gigabytes.
void PrintTo(const Tree& tree, std::ostream* out);

}  // namespace testing_support
