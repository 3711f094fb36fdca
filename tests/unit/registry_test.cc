#include "updater/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include "tests/support/test_util.h"
#endif

namespace {

namespace fs = std::filesystem;

const char kKey[] = "HKEY_CURRENT_USER\\Software\\UpdaterTest";

#ifdef _WIN32
// Removes `path` below `root` with everything under it.
void RemoveTree(platform::RegistryRoot root, const std::string& path) {
  platform::RegistryKey key = platform::RegistryKey::Open(root, path, false);
  if (!key) return;
  std::string name;
  while (key.SubkeyAt(0, &name)) {
    RemoveTree(root, path + "\\" + name);
    std::string again;
    if (key.SubkeyAt(0, &again) && again == name) return;  // could not remove it
  }
  size_t slash = path.rfind('\\');
  platform::RegistryKey parent = platform::RegistryKey::Open(
      root, slash == std::string::npos ? "" : path.substr(0, slash), false);
  parent.DeleteSubkey(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Every key the tests make, removed before and after each test.
void RemoveTestKeys() {
  using platform::RegistryRoot;
  for (RegistryRoot root : {RegistryRoot::ClassesRoot, RegistryRoot::CurrentUser,
                            RegistryRoot::LocalMachine, RegistryRoot::Users})
    RemoveTree(root, "A");
  RemoveTree(RegistryRoot::CurrentUser, "Software\\UpdaterTest");
  RemoveTree(RegistryRoot::CurrentUser, "Empty");
}
#endif

// On Linux every test gets a hive file of its own in a private folder; on
// Windows the keys are the system's registry itself (the test prefix's under
// Wine), and the test's keys are removed before and after each test.
class RegistryTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override {
    RemoveTestKeys();
  }
  void TearDown() override {
    RemoveTestKeys();
  }
#else
  void SetUp() override {
    folder_ = tmp_.path();
    hive_ = (folder_ / "hive.sqlite").string();
    setenv("UPDATER_REGISTRY", hive_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("UPDATER_REGISTRY");
  }

  testing_support::TempDir tmp_;
  fs::path folder_;
  std::string hive_;
#endif
  upd::Registry reg_;
};

TEST_F(RegistryTest, OpenKeyAcceptsOnlyTheFourRootsFollowedByABackslash) {
  struct Case {
    const char* path;
    bool create;
    bool opens;
  };
  const Case cases[] = {
      {"HKEY_CURRENT_USER", true, false},
      {"hkey_current_user\\Software", true, false},
      {"HKEY_CURRENT\\Software", true, false},
      {"\\Software", true, false},
      {"", true, false},
      {"HKEY_CURRENT_USER\\Missing", false, false},
      {"HKEY_CURRENT_USER\\A\\\\B", true, false},
      {"HKEY_CLASSES_ROOT\\A", true, true},
      {"HKEY_CURRENT_USER\\A\\B\\C", true, true},
      {"HKEY_LOCAL_MACHINE\\A", true, true},
      {"HKEY_USERS\\A", true, true},
      {"HKEY_CURRENT_USER\\A\\B\\C", false, true},
      {"HKEY_CURRENT_USER\\a\\b", false, true},
      {"HKEY_CURRENT_USER\\", false, true},
  };
#ifndef _WIN32
  // Reading a hive that does not exist yet finds nothing and makes no file.
  EXPECT_FALSE(reg_.OpenKey("HKEY_CURRENT_USER\\", false));
  EXPECT_EQ(reg_.ReadText("HKEY_CURRENT_USER\\Software", "x"), "");
  EXPECT_FALSE(fs::exists(hive_));
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(reg_.OpenKey(c.path, c.create)), c.opens) << c.path;
  }
  // The roots are separate trees.
  EXPECT_FALSE(reg_.OpenKey("HKEY_USERS\\A\\B", false));
#ifndef _WIN32
  EXPECT_TRUE(fs::exists(hive_));
#endif
}

TEST_F(RegistryTest, EveryTypeRoundTrips) {
  ASSERT_TRUE(reg_.WriteInteger(kKey, "int", -2));
  ASSERT_TRUE(reg_.WriteBinary(kKey, "bin", std::string("\0\x01\xff", 3)));
  ASSERT_TRUE(reg_.WriteText(kKey, "text", "中文 text"));
  ASSERT_TRUE(reg_.WriteExpandText(kKey, "expand", "%HOME%/x"));
  ASSERT_TRUE(reg_.WriteMultiText(kKey, "multi", "one\r\ntwo"));
  ASSERT_TRUE(reg_.WriteValue(kKey, "none", "raw", 0));
  ASSERT_TRUE(reg_.WriteValue(kKey, "big", "\x01\x02", 5));
  ASSERT_TRUE(reg_.WriteValue(kKey, "link", "L", 6));
  ASSERT_TRUE(reg_.WriteValue(kKey, "cut", std::string("ab\0cd", 5), 1));

  struct Case {
    const char* name;
    std::string data;
    int type;
    const char* typeText;
  };
  const Case cases[] = {
      {"int", "\xfe\xff\xff\xff", 4, "REG_DWORD - DWORD，值为：4"},
      {"bin", std::string("\0\x01\xff", 3), 3, "REG_BINARY - 二进制，值为：3"},
      {"text", "中文 text", 1, "REG_SZ - 字符串值，值为：1"},
      {"expand", "%HOME%/x", 2, "REG_REG_EXPAND_SZ - 可扩充字符串值，值为：2"},
      {"multi", std::string("one\0two\0\0", 9), 7, "REG_MULTI_SZ - 多字符串值，值为：7"},
      {"none", "raw", 0, "REG_NONE - 字节集，值为：0"},
      {"big", "\x01\x02", 5, ""},
      {"link", "L", 6, ""},
  };
  for (const Case& c : cases) {
    int type = -1;
    EXPECT_EQ(reg_.ReadValue(kKey, c.name, &type), c.data) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(reg_.ValueTypeText(kKey, c.name), c.typeText) << c.name;
  }
  EXPECT_EQ(reg_.ReadInteger(kKey, "int"), -2);
  EXPECT_EQ(reg_.ReadInteger(kKey, "big"), 0x0201);  // short data: missing bytes are 0
  EXPECT_EQ(reg_.ReadBinary(kKey, "bin"), std::string("\0\x01\xff", 3));
  EXPECT_EQ(reg_.ReadText(kKey, "text"), "中文 text");
  EXPECT_EQ(reg_.ReadText(kKey, "cut"), "ab");
  EXPECT_EQ(reg_.ReadExpandText(kKey, "expand"), "%HOME%/x");
  EXPECT_EQ(reg_.ReadMultiText(kKey, "multi"), "one\r\ntwo\r\n\r\n");

  // Failures: missing value, missing key.
  int type = -1;
  EXPECT_EQ(reg_.ReadValue(kKey, "absent", &type), "");
  EXPECT_EQ(type, -1);
  EXPECT_EQ(reg_.ReadInteger("HKEY_CURRENT_USER\\Nowhere", "int"), 0);
  EXPECT_EQ(reg_.ReadText("HKEY_CURRENT_USER\\Nowhere", "text"), "");
  EXPECT_FALSE(reg_.WriteText("HKEY_BAD\\Nowhere", "text", "x"));
}

TEST_F(RegistryTest, ValueTypeTextForMissingNamesAndEmptyKeys) {
  ASSERT_TRUE(reg_.OpenKey("HKEY_CURRENT_USER\\Empty", true));
  EXPECT_EQ(reg_.ValueTypeText("HKEY_CURRENT_USER\\Empty", "x"), "REG_NONE - 字节集，值为：0");
  EXPECT_EQ(reg_.ValueTypeText("HKEY_CURRENT_USER\\Nowhere", "x"), "REG_NONE - 字节集，值为：0");
  ASSERT_TRUE(reg_.WriteText(kKey, "Name", "v"));
  EXPECT_EQ(reg_.ValueTypeText(kKey, "absent"), "");
  EXPECT_EQ(reg_.ValueTypeText(kKey, "name"), "");  // the walk compares names exactly
  EXPECT_EQ(reg_.ReadText(kKey, "NAME"), "v");      // lookups by name do not
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
  for (const char* name : {"b", "A", "c"})
    ASSERT_TRUE(reg_.OpenKey(std::string(kKey) + "\\" + name, true));
  for (const char* name : {"z", "", "m"}) ASSERT_TRUE(reg_.WriteText(kKey, name, name));
  ASSERT_TRUE(reg_.WriteInteger(kKey, "", 7));  // a rewritten value keeps its place

  std::vector<std::string> names{"stale"}, data{"stale"};
  std::vector<int> types{9};
  EXPECT_EQ(reg_.EnumSubkeys(kKey, &names), 3);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_EQ(reg_.EnumValues(kKey, &names, &data, &types), 3);
  ASSERT_EQ(data.size(), 3u);
  ASSERT_EQ(types.size(), 3u);
  std::map<std::string, std::pair<std::string, int>> values;
  for (size_t i = 0; i < names.size(); ++i) values[names[i]] = {data[i], types[i]};
  EXPECT_EQ(values,
            (std::map<std::string, std::pair<std::string, int>>{
                {"z", {"z", 1}}, {"", {std::string("\x07\0\0\0", 4), 4}}, {"m", {"m", 1}}}));
#ifndef _WIN32
  // The hive keeps values in the order they were first written; the
  // system's registry has an order of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"z", "", "m"}));
#endif
  std::vector<std::string> again, againData;
  std::vector<int> againTypes;
  EXPECT_EQ(reg_.EnumValues(kKey, &again, &againData, &againTypes), 3);
  EXPECT_EQ(again, names);

  EXPECT_EQ(reg_.EnumSubkeys("HKEY_CURRENT_USER\\Nowhere", &names), -1);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(reg_.EnumValues("HKEY_CURRENT_USER\\Nowhere", &names, &data, &types), -1);
  EXPECT_TRUE(names.empty() && data.empty() && types.empty());

  // The pump runs once per entry.
  int pumped = 0;
  upd::Registry counting([&pumped] { ++pumped; });
  upd::Registry copy = counting.Copy();
  copy.Init();
  EXPECT_EQ(copy.EnumSubkeys(kKey, &names), 3);
  EXPECT_EQ(copy.EnumValues(kKey, &names, &data, &types), 3);
  EXPECT_EQ(pumped, 6);
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTree) {
  const std::string top = std::string(kKey) + "\\Tree";
  for (const char* sub : {"\\a\\x\\deep", "\\a\\y", "\\b"})
    ASSERT_TRUE(reg_.WriteText(top + sub, "v", sub));
  ASSERT_TRUE(reg_.WriteText(top, "v", "top"));
  ASSERT_TRUE(reg_.WriteText(std::string(kKey) + "\\Sibling", "v", "stays"));

  EXPECT_FALSE(reg_.DeleteKey(top + "\\"));
  EXPECT_FALSE(reg_.DeleteKey(top + "\\missing"));
  EXPECT_TRUE(reg_.DeleteKey(top));
  EXPECT_FALSE(reg_.OpenKey(top, false));
  EXPECT_FALSE(reg_.OpenKey(top + "\\a\\x\\deep", false));
  EXPECT_EQ(reg_.ReadText(std::string(kKey) + "\\Sibling", "v"), "stays");
  // A key re-made under the old name starts empty.
  ASSERT_TRUE(reg_.OpenKey(top, true));
  std::vector<std::string> names, data;
  std::vector<int> types;
  EXPECT_EQ(reg_.EnumValues(top, &names, &data, &types), 0);
  // A key directly below a root has a parent path that OpenKey refuses.
  EXPECT_FALSE(reg_.DeleteKey("HKEY_CURRENT_USER\\Software"));
}

TEST_F(RegistryTest, ExistsFlushAndDeleteValue) {
  ASSERT_TRUE(reg_.WriteBinary(kKey, "fits", std::string(256, 'x')));
  ASSERT_TRUE(reg_.WriteBinary(kKey, "big", std::string(257, 'x')));
  EXPECT_TRUE(reg_.ValueExists(kKey, "anything", false));
  EXPECT_FALSE(reg_.ValueExists(kKey, "anything", true));
  EXPECT_TRUE(reg_.ValueExists(kKey, "fits", true));
  EXPECT_FALSE(reg_.ValueExists(kKey, "big", true));
  EXPECT_FALSE(reg_.ValueExists("HKEY_CURRENT_USER\\Nowhere", "", false));
  EXPECT_TRUE(reg_.FlushKey(kKey));
  EXPECT_FALSE(reg_.FlushKey("HKEY_CURRENT_USER\\Nowhere"));
  EXPECT_TRUE(reg_.DeleteValue(kKey, "fits"));
  EXPECT_FALSE(reg_.DeleteValue(kKey, "fits"));
  EXPECT_FALSE(reg_.DeleteValue("HKEY_CURRENT_USER\\Nowhere", "fits"));
  EXPECT_FALSE(reg_.ValueExists(kKey, "fits", true));
}

TEST_F(RegistryTest, NamesAreDataNeverSql) {
  const std::string odd = "x'); DROP TABLE keys; --\"%_*";
  ASSERT_TRUE(reg_.WriteText(std::string(kKey) + "\\" + odd, odd, odd));
  EXPECT_EQ(reg_.ReadText(std::string(kKey) + "\\" + odd, odd), odd);
  // LIKE-style wildcards match nothing but themselves.
  EXPECT_FALSE(reg_.OpenKey(std::string(kKey) + "\\x%", false));
  EXPECT_EQ(reg_.ReadText(std::string(kKey) + "\\" + odd, "x%"), "");
}

TEST_F(RegistryTest, KeyDeletedWhileOpenFailsEveryOperation) {
  platform::RegistryKey key = reg_.OpenKey(std::string(kKey) + "\\Gone", true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(reg_.DeleteKey(std::string(kKey) + "\\Gone"));
  EXPECT_FALSE(key.Set("v", "x", 1));
  EXPECT_FALSE(key.Flush());
  EXPECT_FALSE(reg_.OpenKey(std::string(kKey) + "\\Gone", false));
}

TEST_F(RegistryTest, WritersOnSeveralThreadsLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i)
        reg_.WriteInteger(std::string(kKey) + "\\T" + std::to_string(t), std::to_string(i), i);
    });
  }
  for (std::thread& w : writers) w.join();
  for (int t = 0; t < 4; ++t) {
    std::vector<std::string> names, data;
    std::vector<int> types;
    EXPECT_EQ(reg_.EnumValues(std::string(kKey) + "\\T" + std::to_string(t), &names, &data, &types),
              25);
  }
}

#ifndef _WIN32
TEST_F(RegistryTest, DefaultHiveLivesUnderTheConfigFolder) {
  unsetenv("UPDATER_REGISTRY");
  setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  EXPECT_EQ(platform::RegistryHivePath(), (folder_ / "updater" / "registry.sqlite").string());
  EXPECT_TRUE(reg_.WriteText(kKey, "v", "x"));
  EXPECT_TRUE(fs::exists(folder_ / "updater" / "registry.sqlite"));
  unsetenv("XDG_CONFIG_HOME");
}
#endif

#ifdef _WIN32
// Texts are stored as the system's own programs write them: UTF-16 with a
// closing zero, and such values read back as the texts they hold.
TEST_F(RegistryTest, TextsAreStoredAsTheSystemStoresThem) {
  ASSERT_TRUE(reg_.WriteText(kKey, "text", "中文"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\UpdaterTest", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  wchar_t data[16] = {};
  DWORD size = sizeof(data), type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"text", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 3 * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(data), L"中文");
  const wchar_t expand[] = L"%SystemRoot%\\媒体";
  ASSERT_EQ(RegSetValueExW(key, L"expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand),
                           sizeof(expand)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  int actual = 0;
  EXPECT_EQ(reg_.ReadValue(kKey, "expand", &actual), "%SystemRoot%\\媒体");
  EXPECT_EQ(actual, 2);
  // Text that is not UTF-8 is refused, never stored as something else.
  EXPECT_FALSE(reg_.WriteText(kKey, "bad", "\xff\xfe"));
  EXPECT_FALSE(reg_.ValueExists(kKey, "bad", true));
}
#endif

class NavigationSoundTest : public RegistryTest {
 protected:
#ifdef _WIN32
  // The prefix's own setting is kept aside and put back afterwards.
  void SetUp() override {
    RegistryTest::SetUp();
    hadSound_ = reg_.ValueExists(upd::kNavigationSoundKey, "", true);
    if (hadSound_) savedSound_ = reg_.ReadValue(upd::kNavigationSoundKey, "", &savedType_);
    RemoveTree(platform::RegistryRoot::CurrentUser,
               "AppEvents\\Schemes\\Apps\\Explorer\\Navigating\\.Current");
  }
  void TearDown() override {
    RemoveTree(platform::RegistryRoot::CurrentUser,
               "AppEvents\\Schemes\\Apps\\Explorer\\Navigating\\.Current");
    if (hadSound_) reg_.WriteValue(upd::kNavigationSoundKey, "", savedSound_, savedType_);
    RegistryTest::TearDown();
  }
  bool hadSound_ = false;
  std::string savedSound_;
  int savedType_ = 0;
#endif
  std::string Sound() {
    return reg_.ReadText(upd::kNavigationSoundKey, "");
  }
};

TEST_F(NavigationSoundTest, SilencingAppendsOnceAndRestoringRemovesOnce) {
  ASSERT_TRUE(reg_.WriteExpandText(upd::kNavigationSoundKey, "", "%Media%/start.wav"));
  EXPECT_EQ(upd::SetNavigationSound(1), 1);
  EXPECT_EQ(upd::SetNavigationSound(1), 1);
  EXPECT_EQ(Sound(), "%Media%/start.wav1");
  int type = 0;
  reg_.ReadValue(upd::kNavigationSoundKey, "", &type);
  EXPECT_EQ(type, 2);  // the value keeps its type
  EXPECT_EQ(upd::SetNavigationSound(0), 1);
  EXPECT_EQ(upd::SetNavigationSound(0), 1);
  EXPECT_EQ(Sound(), "%Media%/start.wav");
}

TEST_F(NavigationSoundTest, AUsersOwnNameEndingInOneIsNeverChanged) {
  ASSERT_TRUE(reg_.WriteText(upd::kNavigationSoundKey, "", "ding1"));
  EXPECT_EQ(upd::SetNavigationSound(1), 1);
  EXPECT_EQ(Sound(), "ding1");
  EXPECT_EQ(upd::SetNavigationSound(0), 1);
  EXPECT_EQ(Sound(), "ding1");
  // Restoring without silencing first leaves it too.
  EXPECT_EQ(upd::SetNavigationSound(0), 1);
  EXPECT_EQ(Sound(), "ding1");
}

TEST_F(NavigationSoundTest, MissingOrBlankValueIsLeftAlone) {
  EXPECT_EQ(upd::SetNavigationSound(1), 0);
  EXPECT_FALSE(reg_.OpenKey(upd::kNavigationSoundKey, false));  // nothing created
  ASSERT_TRUE(reg_.WriteText(upd::kNavigationSoundKey, "", "  \t "));
  EXPECT_EQ(upd::SetNavigationSound(1), 0);
  EXPECT_EQ(upd::SetNavigationSound(0), 0);
  EXPECT_EQ(Sound(), "  \t ");
}

}  // namespace
