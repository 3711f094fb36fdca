#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/arguments.h"

namespace {

using Texts = std::vector<std::string>;

TEST(CommandLine, SplitsAfterTheProgramPath) {
  struct Case {
    std::string line;
    Texts arguments;
  } cases[] = {
      {"updater.exe", {}},
      {"\"C:\\Program Files\\app\\updater.exe\"", {}},
      {"updater.exe a,b,1", {"a,b,1"}},
      // a quoted program path may hold blanks; the argument follows it directly
      {"\"C:\\My App\\updater.exe\"a,b,1", {"a,b,1"}},
      {"\"C:\\My App\\updater.exe\" \"x y,z,1\"", {"x y,z,1"}},
      // an unquoted address with a blank is two arguments
      {"updater.exe http://h/a b.zip,p,1", {"http://h/a", "b.zip,p,1"}},
      // tabs and control characters separate too
      {"updater.exe a\tb\x01"
       "c",
       {"a", "b", "c"}},
      // an unquoted argument ends at a quote; an unclosed quote runs to the end
      {"updater.exe ab\"cd\"ef", {"ab", "cd", "ef"}},
      {"updater.exe \"open ended", {"open ended"}},
      {"updater.exe \"\"", {""}},
      // no escape character
      {"updater.exe \\\"a", {"\\", "a"}},
      // multi-byte characters stay whole
      {"updater.exe 更新包,页面,１２", {"更新包,页面,１２"}},
      {"updater.exe   ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upd::SplitCommandLine(c.line), c.arguments) << c.line;
  }
}

TEST(CommandLine, SplitsTheArgumentAtCommas) {
  struct Case {
    std::string argument;
    Texts fields;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"pkg,page,123", {"pkg", "page", "123"}},
      {"pkg,page,123,extra", {"pkg", "page", "123", "extra"}},
      // a trailing comma adds no field
      {"pkg,page,", {"pkg", "page"}},
      // empty pieces between commas are fields
      {"pkg,,123", {"pkg", "", "123"}},
      {",", {""}},
      {",a", {"", "a"}},
      {"包,页,３", {"包", "页", "３"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upd::SplitArgumentFields(c.argument), c.fields) << c.argument;
  }
}

TEST(CommandLine, ReadsTheWindowHandle) {
  struct Case {
    std::string text;
    int64_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"123", 123},
      {"  42", 42},
      {"\t\n7", 7},
      {"+5", 5},
      {"-5", -5},
      {"12ab34", 12},
      {"1 2", 1},
      {"- 5", 0},
      {"00017", 17},
      // full-width digits, signs and blank count as their ASCII forms
      {"１２３", 123},
      {"－４２", -42},
      {"＋７", 7},
      {"\xE3\x80\x80 ９", 9},
      {"1２3", 123},
      // other full-width characters end the digits
      {"１ａ２", 1},
      // a lone lead byte at the end is no digit
      {"5\xEF\xBC", 5},
      {"99999999999999999999999", INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upd::WindowHandleFromText(c.text), c.value) << c.text;
  }
}

}  // namespace
