/*
 * Runs the connection counter, the rate buckets and the address rules through small scripted cases
 * and compares each answer with one worked out by hand. The connection tests hold on to the slots
 * they get, because destroying a slot gives its place back, so the order of acquiring and
 * resetting is part of the case. The rate tests pass time points counted from one start, so
 * nothing sleeps and each refill can be worked out on paper.
 */
#include "server/limits.h"

#include <gtest/gtest.h>

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;
using V = ConnectionLimiter::Verdict;

// With two arguments the prefix limit equals the total, here 3, and the string form of Acquire
// uses the address as its own prefix.
TEST(ConnectionLimiter, PerAddressAndTotal) {
  ConnectionLimiter lim(2, 3);
  V v;
  auto a1 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kOk);
  auto a2 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kOk);
  auto a3 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kTooManyFromAddress);
  // The refused slot was counted too. Were it still held, b's first connection would be the fourth
  // and get kFull.
  a3.reset();
  auto b1 = lim.Acquire("b", v);
  EXPECT_EQ(v, V::kOk);
  auto b2 = lim.Acquire("b", v);
  EXPECT_EQ(v, V::kFull);
  EXPECT_EQ(lim.Open(), 4);
  b2.reset();
  a1.reset();
  auto a4 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kOk);
  EXPECT_EQ(lim.Open(), 3);
}

TEST(RateLimiter, RefillsEvenly) {
  RateLimiter rl(60);  // one a second
  auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 60; i++) EXPECT_TRUE(rl.Allow("a", t0)) << i;
  EXPECT_FALSE(rl.Allow("a", t0));
  EXPECT_TRUE(rl.Allow("b", t0));
  // Half a second earns half a token, which is not enough but is kept. At 1.1 s the bucket holds
  // 1.1, gives one and keeps 0.1, so at 1.2 s it holds 0.2 and refuses.
  EXPECT_FALSE(rl.Allow("a", t0 + 500ms));
  EXPECT_TRUE(rl.Allow("a", t0 + 1100ms));
  EXPECT_FALSE(rl.Allow("a", t0 + 1200ms));
  rl.Prune(t0 + 10min);
  for (int i = 0; i < 60; i++) EXPECT_TRUE(rl.Allow("a", t0 + 10min)) << i;
}

TEST(ConnectionLimiter, AddressThenPrefixThenTotal) {
  ConnectionLimiter lim(2, 3, 5);
  struct Step {
    const char* addr;
    const char* prefix;
    V want;
  } steps[] = {
      {"10.0.0.1", "10.0.0.0/24", V::kOk},
      {"10.0.0.1", "10.0.0.0/24", V::kOk},
      {"10.0.0.1", "10.0.0.0/24", V::kTooManyFromAddress},  // counted all the same
      {"10.0.0.2", "10.0.0.0/24", V::kTooManyFromPrefix},
      {"10.0.1.1", "10.0.1.0/24", V::kOk},                  // open 5
      {"10.0.2.1", "10.0.2.0/24", V::kFull},
  };
  // Keeps the slots alive: dropped within their step, they would give their places back and no
  // step would be refused.
  std::vector<std::unique_ptr<ConnectionLimiter::Slot>> held;
  for (const auto& st : steps) {
    V v;
    Origin o{st.addr, st.prefix};
    held.push_back(lim.Acquire(&o, v));
    EXPECT_EQ(v, st.want) << st.addr;
  }
  held.clear();
  EXPECT_EQ(lim.Open(), 0);
  // A proxy's connection counts in the total first, then for its client.
  V v;
  auto proxied = lim.Acquire(nullptr, v);
  EXPECT_EQ(v, V::kOk);
  Origin o{"10.0.0.9", "10.0.0.0/24"};
  EXPECT_EQ(proxied->Attach(o), V::kOk);
  EXPECT_EQ(proxied->Attach(o), V::kOk);  // once only
  auto again = lim.Acquire(&o, v);
  auto third = lim.Acquire(&o, v);
  EXPECT_EQ(v, V::kTooManyFromAddress);
  proxied.reset();
  EXPECT_EQ(lim.Open(), 2);
}

TEST(OriginRules, PrefixesOfAddresses) {
  struct Case {
    int v4, v6;
    const char* addr;
    const char* wantAddr;
    const char* wantPrefix;
  } cases[] = {
      {24, 64, "192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {24, 64, "127.0.1.5", "127.0.1.5", "127.0.1.0/24"},
      {16, 64, "192.0.2.77", "192.0.2.77", "192.0.0.0/16"},
      {20, 64, "10.1.47.1", "10.1.47.1", "10.1.32.0/20"},
      {32, 64, "10.1.47.1", "10.1.47.1", "10.1.47.1/32"},
      {0, 64, "10.1.47.1", "10.1.47.1", "0.0.0.0/0"},
      {24, 64, "2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {24, 48, "2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
      {24, 60, "2001:db8:1:2ff::1", "2001:db8:1:2ff::1", "2001:db8:1:2f0::/60"},
      {24, 64, "::1", "::1", "::/64"},
      {24, 64, "::ffff:192.0.2.77", "192.0.2.77", "192.0.2.0/24"},  // IPv4 in IPv6 form
  };
  for (const auto& c : cases) {
    // The prefix keeps the leading bits and clears the rest. 47 is 00101111, so /20 keeps its
    // upper four bits and gives 32; /60 cuts inside a group and turns 2ff into 2f0.
    OriginRules rules(c.v4, c.v6, {});
    Origin o = rules.Of(boost::asio::ip::make_address(c.addr));
    EXPECT_EQ(o.addr, c.wantAddr) << c.addr;
    EXPECT_EQ(o.prefix, c.wantPrefix) << c.addr << " /" << c.v4 << " /" << c.v6;
  }
}

TEST(ParseNetworks, FormsAndErrors) {
  auto nets = ParseNetworks(" 10.0.0.1, 10.1.0.0/16,::1 ,2001:db8::/32,");
  ASSERT_TRUE(nets) << nets.error().Message();
  ASSERT_EQ(nets->size(), 4u);
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},   {"10.0.0.2", false},        {"10.1.255.3", true}, {"10.2.0.1", false},
      {"::1", true},        {"2001:db8:ffff::9", true}, {"2001:db9::1", false},
      {"::ffff:10.0.0.1", true},  // the same client in IPv6 form
  };
  for (const auto& c : cases) {
    auto a = boost::asio::ip::make_address(c.addr);
    bool in = false;
    for (const auto& n : *nets) in = in || n.Contains(a);
    EXPECT_EQ(in, c.want) << c.addr;
  }
  // Empty text is a success with no networks, which a caller can tell from a failed parse.
  EXPECT_TRUE(ParseNetworks("") && ParseNetworks("")->empty());
  for (const char* bad : {"10.0.0", "10.0.0.1/33", "::1/129", "10.0.0.1/", "10.0.0.1/x", "host.example", "1.2.3.4/-1"}) {
    EXPECT_FALSE(ParseNetworks(bad)) << bad;
  }
}

TEST(OriginRules, ClientBehindTrustedProxies) {
  auto nets = ParseNetworks("10.0.0.1,10.0.0.2");
  ASSERT_TRUE(nets);
  OriginRules rules(24, 64, *nets);
  EXPECT_TRUE(rules.Trusted(boost::asio::ip::make_address("10.0.0.2")));
  EXPECT_FALSE(rules.Trusted(boost::asio::ip::make_address("10.0.0.3")));
  struct Case {
    const char* header;
    const char* want;  // "" for none
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"198.51.100.1, 192.0.2.7", "192.0.2.7"},          // the client may put anything first
      {"192.0.2.7, 10.0.0.2", "192.0.2.7"},              // a second proxy of ours in between
      {"10.0.0.1, 10.0.0.2", "10.0.0.1"},                // only proxies: the first one
      {" 2001:db8::5 ", "2001:db8::5"},
      {"", ""},
      {"192.0.2.7, junk", ""},
      {"192.0.2.7,", ""},
  };
  for (const auto& c : cases) {
    // Entries are taken from the right, past trusted proxies. An empty or unreadable entry met
    // there gives no address, so a trailing comma fails here although ParseNetworks accepts one.
    auto got = rules.Forwarded(c.header);
    EXPECT_EQ(got ? got->to_string() : "", c.want) << c.header;
  }
}

TEST(RateLimiter, AllOrNothingOverAddressAndPrefix) {
  RateLimiter rl;
  auto t0 = RateLimiter::Clock::now();
  // Prefix allows 3 a minute, each address 2.
  auto allow = [&](const char* addr, RateLimiter::Clock::time_point t) {
    return rl.AllowAll({{addr, 2}, {"p", 3}}, t);
  };
  EXPECT_TRUE(allow("a", t0));
  EXPECT_TRUE(allow("a", t0));
  EXPECT_FALSE(allow("a", t0));  // the address is out
  EXPECT_TRUE(allow("b", t0));
  EXPECT_FALSE(allow("c", t0));  // the prefix is out, and c keeps its tokens
  EXPECT_TRUE(allow("c", t0 + 20s));
  EXPECT_FALSE(allow("d", t0 + 20s));
  // Had the refusal at t0 cost c a token, it would have held 1.67 at 20 s and 0.67 after the call
  // above, and this would fail.
  EXPECT_TRUE(rl.AllowAll({{"c", 2}, {"q", 3}}, t0 + 20s));  // c still had its second token
  EXPECT_FALSE(rl.AllowAll({{"c", 2}, {"q", 3}}, t0 + 20s));
}

}  // namespace
}  // namespace tolvek::server
