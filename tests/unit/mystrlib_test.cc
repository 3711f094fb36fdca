#include "download/mystrlib.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

// True when `text` is whole UTF-8: no character cut off at the end.
bool EndsOnCharacter(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + n > text.size()) return false;
    i += n;
  }
  return true;
}

std::string Repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ReplaceControlBytes, EveryByteBelowASpaceAndDelBecomeAnUnderscore) {
  EXPECT_EQ(dl::ReplaceControlBytes(std::string("a\r\nb\x1b\x07\x7f\0c", 9)), "a__b____c");
  // Spaces, printable bytes and UTF-8 stay.
  EXPECT_EQ(dl::ReplaceControlBytes("文件 名(1).zip"), "文件 名(1).zip");
}

TEST(EncodeSpaces, EverySpaceBecomesPercent20) {
  EXPECT_EQ(dl::EncodeSpaces("a b  c "), "a%20b%20%20c%20");
  EXPECT_EQ(dl::EncodeSpaces(""), "");
  EXPECT_EQ(dl::EncodeSpaces("/文件 名.zip"), "/文件%20名.zip");
  // a broken character never hides the space after it (found by fuzzing)
  EXPECT_EQ(dl::EncodeSpaces("\xEB: v"), "\xEB:%20v");
  EXPECT_EQ(dl::EncodeSpaces("\xE4\xB8 x"), "\xE4\xB8%20x");
}

TEST(EncodeSpaces, CutTo1023WithoutSplittingAUnit) {
  EXPECT_EQ(dl::EncodeSpaces(std::string(2000, 'a')).size(), 1023u);
  // 341 escapes fill 1023 exactly; one byte before them pushes the last one out.
  EXPECT_EQ(dl::EncodeSpaces(std::string(400, ' ')), Repeat("%20", 341));
  EXPECT_EQ(dl::EncodeSpaces("a" + std::string(400, ' ')), "a" + Repeat("%20", 340));
  std::string cut = dl::EncodeSpaces("a" + Repeat("中", 400));
  EXPECT_EQ(cut.size(), 1021u);
  EXPECT_TRUE(EndsOnCharacter(cut));
}

TEST(DirectoryPart, BeforeTheLastSlash) {
  EXPECT_EQ(dl::DirectoryPart("/a/b/c.zip", 1024), "/a/b");
  EXPECT_EQ(dl::DirectoryPart("a/b", 1024), "a");
  EXPECT_EQ(dl::DirectoryPart("/c.zip", 1024), std::nullopt);  // the first character never counts
  EXPECT_EQ(dl::DirectoryPart("c.zip", 1024), std::nullopt);
  EXPECT_EQ(dl::DirectoryPart("", 1024), std::nullopt);
  EXPECT_EQ(dl::DirectoryPart("/abcd/e", 5), "/abcd");
  EXPECT_EQ(dl::DirectoryPart("/abcd/e", 4), std::nullopt);  // longer than the limit
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"a%20b", "a b"},
      {"%e4%B8%AD%E6%96%87.zip", "中文.zip"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"plain", "plain"},
      {"", ""},
      // a "%" without two hex digits after it is kept as it is
      {"100%zz", "100%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      // fewer than two characters after a "%" end the text there
      {"100%", "100"},
      {"ab%4", "ab"},
      {"%", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dl::PercentDecode(c.in), c.out) << c.in;
  }
}

TEST(PercentDecode, Limits) {
  EXPECT_EQ(dl::PercentDecode(std::nullopt), std::nullopt);
  EXPECT_EQ(dl::PercentDecode(std::string(2049, 'a')), std::nullopt);
  EXPECT_EQ(dl::PercentDecode(std::string(2048, 'a'))->size(), 1023u);
  std::string cut = *dl::PercentDecode("a" + Repeat("中", 400));
  EXPECT_EQ(cut.size(), 1021u);
  EXPECT_TRUE(EndsOnCharacter(cut));
}

TEST(TextBetween, FirstStartThenFirstEndAfterIt) {
  EXPECT_EQ(dl::TextBetween("filename=\"a b.zip\"; x", "filename=\"", "\""), "a b.zip");
  EXPECT_EQ(dl::TextBetween("[]", "[", "]"), "");
  EXPECT_EQ(dl::TextBetween("x]y[z]", "[", "]"), "z");
  EXPECT_EQ(dl::TextBetween("b]a[", "[", "]"), std::nullopt);
  EXPECT_EQ(dl::TextBetween("abc", "[", "]"), std::nullopt);
  EXPECT_EQ(dl::TextBetween("227 (1,2,3,4,5,6)", "(", ")"), "1,2,3,4,5,6");
}

TEST(PositionAfterLast, Table) {
  EXPECT_EQ(dl::PositionAfterLast("/a/b.zip", '/'), 3);
  EXPECT_EQ(dl::PositionAfterLast("a/", '/'), 2);
  EXPECT_EQ(dl::PositionAfterLast("abc", '/'), -1);
  EXPECT_EQ(dl::PositionAfterLast("", '/'), -1);
}

TEST(SplitText, Table) {
  struct Case {
    std::string text;
    std::string separator;
    int limit;
    Pieces pieces;
  } const cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"abc", ",", -1, {}},  // no separator: no piece at all
      {"a,,b", ",", -1, {"a", "", "b"}},
      {",a", ",", -1, {"", "a"}},
      {"a,b,", ",", -1, {"a", "b"}},  // an empty rest is left off
      {"a,b,c", ",", 2, {"a", "b"}},
      {"a,b,c", ",", 3, {"a", "b", "c"}},
      {"a,b", ",", 1, {"a"}},
      {"k: v\r\nx: y\r\n", "\r\n", -1, {"k: v", "x: y"}},
      {"中,文", ",", -1, {"中", "文"}},
      {"abc", "", -1, {}},
  };
  for (const Case& c : cases) {
    Pieces out;
    dl::SplitText(c.text, c.separator, c.limit, out);
    EXPECT_EQ(out, c.pieces) << c.text << " limit " << c.limit;
  }
}

TEST(SplitText, AppendsToTheList) {
  Pieces out{"old"};
  dl::SplitText("a.b", ".", -1, out);
  EXPECT_EQ(out, (Pieces{"old", "a", "b"}));
}

TEST(Format, AnyLength) {
  EXPECT_EQ(dl::Format("连接 [%s:%d]失败", "127.0.0.1", 8080), "连接 [127.0.0.1:8080]失败");
  EXPECT_EQ(dl::Format("%s", ""), "");
  std::string longText(5000, 'x');
  EXPECT_EQ(dl::Format("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(NoCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* text;
    const char* prefix;
    bool starts;
  };
  const Case cases[] = {
      {"Content-Length: 5", "content-length", true},
      {"HTTP://host", "http://", true},
      {"ab", "abc", false},
      {"[a", "{a", false},  // '[' and '{' differ by the case bit but are no letters
      {"\xC3\x84x", "\xC3\xA4x", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dl::StartsWithNoCase(c.text, c.prefix), c.starts);
  }
  EXPECT_TRUE(dl::EqualsNoCase("Example.COM", "example.com"));
  EXPECT_FALSE(dl::EqualsNoCase("example.com", "example.co"));
}

}  // namespace
