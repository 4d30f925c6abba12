#include "server/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Forms) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {{"0", 0ms}, {"250ms", 250ms}, {"90s", 90s}, {"5m", 5min}, {"1h30m", 90min}, {"1.5s", 1500ms},
               {"2h0m10s", 7210s}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  for (const char* bad : {"", "10", "s", "5x", "-5s", "1h-3m", "1e9h"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(FormatDuration(90min), "1h30m");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(0ms), "0s");
}

TEST(ParseOptions, FormsAndDefaults) {
  unsetenv("TOLVEK_SERVER_INVITES");
  auto o = ParseOptions({"-listen", "0.0.0.0:9000", "--relay-timeout=2s", "-max-receivers", "7", "-help=false"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->listen, "0.0.0.0:9000");
  EXPECT_EQ(o->relayTimeout, 2s);
  EXPECT_EQ(o->maxReceivers, 7);
  EXPECT_FALSE(o->help);
  EXPECT_EQ(o->controlIdle, Options().controlIdle);
  EXPECT_TRUE(o->invites.empty());
}

TEST(ParseOptions, UsageErrors) {
  std::vector<std::vector<std::string>> bad = {
      {"-nope"},         {"listen"},          {"-listen"},        {"-threads", "x"},
      {"-max-conns", "-1"}, {"-relay-idle", "0"}, {"-tls-key", "k"},  {"-max-receivers", "0"},
      {"-invite-file", "/nonexistent/invites"}, {"-help=maybe"},
      {"-ipv4-prefix", "33"}, {"-ipv6-prefix", "129"}, {"-trusted-proxies", "proxy.example"},
      {"-trusted-proxies", "10.0.0.0/40"}, {"-control-queue-bytes", "100"},
  };
  for (const auto& args : bad) {
    auto o = ParseOptions(args);
    ASSERT_FALSE(o) << args[0];
    EXPECT_TRUE(o.error().As<UsageError>()) << args[0];
  }
}

TEST(ParseOptions, InvitesFromEnvironment) {
  setenv("TOLVEK_SERVER_INVITES", "a1, b2 c3", 1);
  auto o = ParseOptions({});
  unsetenv("TOLVEK_SERVER_INVITES");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->invites, (std::vector<std::string>{"a1", "b2", "c3"}));
}

TEST(UsageText, ListsEveryOptionWithDefault) {
  std::string u = UsageText();
  for (const char* flag : {"-listen string", "-tls-cert", "-tls-key", "-threads", "-default-ttl", "-max-ttl",
                           "-max-receivers", "-max-shares", "-sender-grace", "-greeting-timeout", "-control-idle",
                           "-relay-timeout", "-relay-idle", "-drain-grace", "-http-timeout", "-max-conns-per-addr",
                           "-max-conns", "-creates-per-minute", "-tcp-buffer", "-invite-file", "-help",
                           "-max-conns-per-prefix", "-creates-per-minute-per-prefix", "-max-pending-per-addr",
                           "-max-pending-per-prefix", "-ipv4-prefix", "-ipv6-prefix", "-trusted-proxies",
                           "-control-queue-bytes", "-control-read-rate", "-log-buffer", "TOLVEK_SERVER_INVITES"}) {
    EXPECT_NE(u.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(u.find("(default \"127.0.0.1:8080\")"), std::string::npos);
  EXPECT_NE(u.find("(default 1m30s)"), std::string::npos);
  // The memory bound, worked out for the defaults.
  EXPECT_NE(u.find("20000 x 532 KiB + 10000 x 1 KiB + 1024 KiB = about 10402 MiB"), std::string::npos) << u;
}

}  // namespace
}  // namespace tolvek::server
