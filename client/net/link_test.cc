#include "client/net/link.h"

#include <gtest/gtest.h>

namespace tolvek::client {
namespace {

const std::string kZeros(43, 'A');

TEST(Link, FormatAndParseRoundTrip) {
  Bytes zeros(32, 0);
  std::string link = FormatLink("https://h.example:8443", "abc", zeros);
  EXPECT_EQ(link, "https://h.example:8443/r/abc#" + kZeros);
  auto p = ParseLink(link);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->baseURL, "https://h.example:8443");
  EXPECT_EQ(p->id, "abc");
  EXPECT_EQ(p->secret, zeros);
}

TEST(Link, AcceptsQueryAndDropsUserInfo) {
  struct Case {
    std::string link, base, id;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/r/x1?utm=1#" + kZeros, "http://127.0.0.1:8080", "x1"},
      {"https://user:pw@host/r/abc#" + kZeros, "https://host", "abc"},
      {"http://[::1]:9000/r/a%20b#" + kZeros, "http://[::1]:9000", "a b"},
  };
  for (const auto& c : cases) {
    auto p = ParseLink(c.link);
    ASSERT_TRUE(p) << c.link;
    EXPECT_EQ(p->baseURL, c.base);
    EXPECT_EQ(p->id, c.id);
  }
}

TEST(Link, RefusesBrokenLinks) {
  const std::string bad[] = {
      "https://h/r/abc/#" + kZeros,       // trailing slash
      "https://h/x/r/abc#" + kZeros,      // wrong path
      "https://h/r/#" + kZeros,           // empty identifier
      "https://h/r/a%2Fb#" + kZeros,      // slash once decoded
      "https://h/r/abc#" + kZeros + "=",  // padded
      "https://h/r/abc#" + kZeros.substr(1),
      "https://h/r/abc#" + kZeros + "AA",
      "https://h/r/abc#" + kZeros.substr(2) + "+/",
      "https://h/r/abc",  // cut before the fragment
  };
  for (const auto& link : bad) {
    auto p = ParseLink(link);
    ASSERT_FALSE(p) << link;
    EXPECT_TRUE(p.error().Is(errNotALink)) << link << ": " << p.error().Message();
  }
  // Text that is not a URL at all gives the parser's own error.
  auto p = ParseLink("http://h o/r/x#" + kZeros);
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().Is(errNotALink));
}

}  // namespace
}  // namespace tolvek::client
