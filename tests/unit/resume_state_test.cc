#include "tools/resume_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

tools::ResumeState Sample() {
  tools::ResumeState state;
  state.address = "http://127.0.0.1:8080/dir/f.bin";
  state.size = 1000000;
  state.validator = "Mon, 21 Dec 2026 08:00:00 GMT";
  state.segments = {{0, 500000, 4096}, {500000, 500000, 0}};
  return state;
}

TEST(ResumeState, ReadsBackWhatItWrote) {
  std::string text = tools::FormatResumeState(Sample());
  std::optional<tools::ResumeState> read = tools::ParseResumeState(text);
  ASSERT_TRUE(read.has_value()) << text;
  EXPECT_EQ(read->address, Sample().address);
  EXPECT_EQ(read->size, 1000000);
  EXPECT_EQ(read->validator, Sample().validator);
  ASSERT_EQ(read->segments.size(), 2u);
  EXPECT_EQ(read->segments[0].done, 4096);
  EXPECT_EQ(read->segments[1].start, 500000);
  EXPECT_EQ(tools::SavedBytes(read->segments), 4096);

  tools::ResumeState none = Sample();
  none.validator.clear();
  read = tools::ParseResumeState(tools::FormatResumeState(none));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->validator, "");
}

// A state file cut short (a crash while it was written by hand, a full
// disk), damaged in any byte, or with a table that does not fit its size is
// refused, never half read.
TEST(ResumeState, RefusesADamagedOrCutShortFile) {
  std::string good = tools::FormatResumeState(Sample());
  std::string flipped = good;
  flipped[good.find("4096")] = '5';
  tools::ResumeState unfit = Sample();
  unfit.segments.pop_back();
  std::string unfitText = tools::FormatResumeState(unfit);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"without its last byte", good.substr(0, good.size() - 1)},
      {"without the check line", good.substr(0, good.find("check "))},
      {"a digit changed", flipped},
      {"bytes after the check line", good + "x"},
      {"a table short of the size", unfitText},
      {"another format", "download resume state 2\n" + good.substr(good.find('\n') + 1)},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(tools::ParseResumeState(text).has_value()) << name;
  }
}

}  // namespace
