// Whole files and whole folder trees, for tests that compare what a folder
// holds before and after. Builds on every platform.
#pragma once

#include <map>
#include <string>

namespace testing_support {

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
// Every entry below `root`, hidden ones included, by its path relative to
// `root`: a file by its bytes, a folder as "<folder>", a link as "-> TARGET"
// (never followed), so that two snapshots compare a whole tree.
using Tree = std::map<std::string, std::string>;
Tree SnapshotTree(const std::string& root);

}  // namespace testing_support
