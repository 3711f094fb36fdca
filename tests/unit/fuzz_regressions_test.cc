// Inputs that the fuzz targets of fuzz/ found, replayed in the normal build.
// fuzz/regressions/<target>/ holds each input; the checks repeat the property
// that the input broke.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/http.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> Inputs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> inputs;
  fs::path folder = fs::path(TEST_SOURCE_DIR) / ".." / "fuzz" / "regressions" / target;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    inputs.emplace_back(entry.path().filename().string(), bytes.str());
  }
  return inputs;
}

bool HasLineBreak(const std::optional<std::string>& value) {
  return value && value->find_first_of("\r\n") != std::string::npos;
}

// A CR alone inside a header line must not stay in the value: from there it
// would reach the next request (If-Range from the ETag, the path from Location).
TEST(HttpFuzzRegressions, HeaderValuesCarryNoLineBreak) {
  auto inputs = Inputs("http_fuzz");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    auto span = dl::FindHttpHeader(bytes);
    ASSERT_TRUE(span);
    dl::HttpResponseInfo info =
        dl::ParseHttpHeader(std::string_view(bytes).substr(span->start, span->length));
    for (const auto* value : {&info.location, &info.setCookie, &info.contentDisposition, &info.etag,
                              &info.lastModified, &info.contentType}) {
      EXPECT_FALSE(HasLineBreak(*value));
    }
  }
}

}  // namespace
