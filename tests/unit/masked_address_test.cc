// The password of an address never reaches what the command-line programs
// print, wherever the address stands in the text.
#include "tools/masked_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskPasswords, MasksThePasswordOfEveryAddress) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"ftp://dave:secret@host/pub/a.zip", "ftp://dave:******@host/pub/a.zip"},
      {"ftp://dave:secret@127.0.0.1:2121", "ftp://dave:******@127.0.0.1:2121"},
      {"http://u:p@h?q=1", "http://u:******@h?q=1"},
      {"http://u:p@h#top", "http://u:******@h#top"},
      // A password holding ':' or '@' is masked whole.
      {"ftp://dave:se:cr@et@host/x", "ftp://dave:******@host/x"},
      // In a text, several times, and up to the line end.
      {"cannot start: ftp://a:b@h/x is not", "cannot start: ftp://a:******@h/x is not"},
      {"GET http://a:b@h/x HTTP/1.1\r\nReferer: http://a:b@h/\r\n",
       "GET http://a:******@h/x HTTP/1.1\r\nReferer: http://a:******@h/\r\n"},
      {"[ftp://a:b@h]", "[ftp://a:******@h]"},
      // A request through a proxy repeats the authority in its Host line.
      {"GET http://a:b@h:9/x HTTP/1.1\r\nHost: a:b@h:9\r\nUser-Agent: x\r\n",
       "GET http://a:******@h:9/x HTTP/1.1\r\nHost: a:******@h:9\r\nUser-Agent: x\r\n"},
      {"Host:a:b@h", "Host:a:******@h"},
      {"GET / HTTP/1.1\r\nHost: h:9\r\nX-Host: a:b@c\r\n",
       "GET / HTTP/1.1\r\nHost: h:9\r\nX-Host: a:b@c\r\n"},
      {"ftp://a:b@h", "ftp://a:******@h"},
      // Nothing to hide.
      {"ftp://dave@host/x", "ftp://dave@host/x"},
      {"ftp://dave:@host/x", "ftp://dave:@host/x"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"http://host/?mail=a:b@c", "http://host/?mail=a:b@c"},
      {"no address: a:b@c", "no address: a:b@c"},
      {"://", "://"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::MaskPasswords(c.text), c.shown) << c.text;
  }
}

}  // namespace
