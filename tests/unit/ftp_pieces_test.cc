// The FTP part's pure pieces: credentials in the address, the transfer type,
// the PASV reply, and preparing a task.
#include <gtest/gtest.h>

#include "download/ftp.h"
#include "download/task.h"

namespace dl {
namespace {

TEST(FtpSplitCredentials, TakesUserPasswordAndHostFromTheAuthority) {
  struct Case {
    const char* address;
    int result;
    const char* user;
    const char* password;
    const char* host;
  };
  const Case cases[] = {
      {"ftp://bob:se%cret@files.example:2121/pub/a.zip", 1, "bob", "se%cret", "files.example"},
      {"FTP://bob:pw@host/a", 1, "bob", "pw", "host"},
      {"ftp://bob:@host/a", 1, "bob", "", "host"},
      // A password holding ":" or "@" keeps them: the last "@" ends it, and
      // the user name ends at the first ":" (it may hold "@").
      {"ftp://bob:a:b@host:21/a", 1, "bob", "a:b", "host"},
      {"ftp://user:p@ss@host/a", 1, "user", "p@ss", "host"},
      {"ftp://me@mail.example:p@s:s@host:2121/a", 1, "me@mail.example", "p@s:s", "host"},
      {"ftp://me@mail.example@host/a", 0, "me@mail.example", "keep", "host"},
      // No "@": nothing from the address.
      {"ftp://host:2121/a", 0, "keep", "keep", "keep"},
      // The ":" after the "@" is the port, not a password.
      {"ftp://bob@host:2121/a", 0, "bob", "keep", "host"},
      {"http://bob:pw@host/a", 0, "keep", "keep", "keep"},
      {"fxp://bob:pw@host/a", 0, "keep", "keep", "keep"},
      // Any third letter passes the scheme test.
      {"ftx://bob:pw@host/a", 1, "bob", "pw", "host"},
      {"ft", 0, "keep", "keep", "keep"},
  };
  for (const Case& c : cases) {
    std::string user = "keep", password = "keep", host = "keep";
    EXPECT_EQ(FtpSplitCredentials(c.address, user, password, host), c.result) << c.address;
    EXPECT_EQ(user, c.user) << c.address;
    EXPECT_EQ(password, c.password) << c.address;
    EXPECT_EQ(host, c.host) << c.address;
  }
}

TEST(FtpSplitCredentials, RefusesCredentialsOverTheirFields) {
  std::string longName(256, 'u');
  std::string user = "keep", password = "keep", host;
  EXPECT_EQ(FtpSplitCredentials("ftp://" + longName + ":pw@host/a", user, password, host), 0);
  EXPECT_EQ(user, "keep");
  EXPECT_EQ(password, "keep");
  EXPECT_EQ(host, "host");
  // too long a user name alone: the host is still the one after the "@"
  host.clear();
  EXPECT_EQ(FtpSplitCredentials("ftp://" + longName + "@host/a", user, password, host), 0);
  EXPECT_EQ(host, "host");
  std::string fits(255, 'u');
  EXPECT_EQ(FtpSplitCredentials("ftp://" + fits + ":pw@host/a", user, password, host), 1);
  EXPECT_EQ(user, fits);
}

TEST(FtpChooseType, ModeThreeLooksTheExtensionUp) {
  const char* kDefault = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";
  struct Case {
    int32_t mode;
    const char* address;
    const char* extensions;
    int32_t type;
  };
  const Case cases[] = {
      {3, "ftp://h/pub/setup.exe", kDefault, 1},
      {3, "ftp://h/pub/a.zip", kDefault, 1},
      {3, "ftp://h/pub/movie.rm", kDefault, 1},
      {3, "ftp://h/pub/readme.txt", kDefault, 2},
      {3, "ftp://h/pub/A.ZIP", kDefault, 2},  // case-sensitive
      {3, "ftp://h/pub/noextension", kDefault, 2},
      {3, "ftp://host/file", kDefault, 2},
      {3, "ftp://h/a.zip", nullptr, 2},
      {1, "ftp://h/readme.txt", kDefault, 1},
      {2, "ftp://h/a.zip", kDefault, 2},
      {0, "ftp://h/a.zip", kDefault, 0},
      {7, "ftp://h/a.zip", kDefault, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FtpChooseType(c.mode, c.address, c.extensions), c.type) << c.mode << " " << c.address;
  }
}

TEST(FtpParsePassiveReply, ReadsSixNumbers) {
  auto target = FtpParsePassiveReply("227 Entering Passive Mode (127,0,0,1,195,80).\r\n");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->address, "127.0.0.1");
  EXPECT_EQ(target->port, 195 * 256 + 80);
  target = FtpParsePassiveReply("227 ok (10, 1, 2, 3, 0, 21)");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->address, "10.1.2.3");
  EXPECT_EQ(target->port, 21);
}

TEST(FtpParsePassiveReply, RefusesWhatIsNotSixNumbersOfAByte) {
  const char* replies[] = {
      "227 Entering Passive Mode 127,0,0,1,195,80",      // no parentheses
      "227 Entering Passive Mode (127,0,0,1,195,80",     // no ")"
      "227 Entering Passive Mode (127,0,0,1,195)",       // five
      "227 Entering Passive Mode (127,0,0,1,195,80,1)",  // seven
      "227 Entering Passive Mode (127,0,0,256,1,1)",     // over 255
      "227 Entering Passive Mode (127,0,0,1,1,1000)",    // four digits
      "227 Entering Passive Mode (127,0,0,-1,1,1)",
      "227 Entering Passive Mode (127,0,,1,1,1)",
      "227 Entering Passive Mode (a,b,c,d,e,f)",
      "227 Entering Passive Mode (1111111111111111111,0,0,1,1,1)",
      "227 Entering Passive Mode (127,0,0,1,0,0)",  // port 0
      "227 Entering Passive Mode ()",
      "",
  };
  for (const char* reply : replies) EXPECT_FALSE(FtpParsePassiveReply(reply)) << reply;
}

TEST(FtpPrepareTask, FillsTheFieldsFromParametersAndAddress) {
  TaskParam param = TaskParamDefaults();
  param.Address = "ftp://bob:pw@files.example:2121/pub/a%20b+c.zip";
  param.UserName = "ignored";
  param.Password = "ignored";
  param.TransferMode = 3;
  param.BinaryExtensions = ".zip";
  UrlParts url;
  url.type = kUrlFtp;
  url.port = 2121;
  url.authority = "bob:pw@files.example:2121";
  url.path = "/pub/a%20b+c.zip";
  DownloadTask task;
  FtpPrepareTask(&task, param, url);
  EXPECT_EQ(task.ftp.userName, "bob");
  EXPECT_EQ(task.ftp.password, "pw");
  EXPECT_EQ(task.ftp.host, "files.example");
  EXPECT_EQ(task.ftp.port, 2121);
  EXPECT_EQ(task.ftp.path, "/pub/a b c.zip");
  EXPECT_EQ(task.ftp.transferType, 1);
  EXPECT_EQ(task.ftp.dataMode, 1);
}

TEST(FtpPrepareTask, DefaultsOnlyForAbsentTexts) {
  UrlParts url;
  url.type = kUrlFtp;
  url.port = 21;
  url.authority = "host";
  url.path = "/a.txt";
  TaskParam param = TaskParamDefaults();
  param.Address = "ftp://host/a.txt";
  DownloadTask absent;
  FtpPrepareTask(&absent, param, url);
  EXPECT_EQ(absent.ftp.userName, "anonymous");
  EXPECT_EQ(absent.ftp.password, DefaultAnonymousPassword());
  EXPECT_EQ(absent.ftp.host, "host");

  param.UserName = "";
  param.Password = "";
  DownloadTask empty;
  FtpPrepareTask(&empty, param, url);
  EXPECT_EQ(empty.ftp.userName, "");
  EXPECT_EQ(empty.ftp.password, "");
}

}  // namespace
}  // namespace dl
