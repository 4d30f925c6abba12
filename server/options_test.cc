/*
 * Checks ParseOptions and UsageText through their results: tables of arguments are paired with a
 * predicate, an exact message or an expected value. SplitHostPort is reached through -advertise
 * and MemoryText through the help text. The environment belongs to the whole process, so tests
 * that set a variable unset it again before the next one runs, and mostly before an assertion
 * could leave the test early.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Labels a failed case. The brackets keep argument borders and empty arguments visible: {"-", "x"}
// becomes [-][x].
std::string row(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST(ParseOptions, FormsAndDefaults) {
  // Invitations in the environment of whoever runs the tests would otherwise end up in invites and
  // fail the last check.
  unsetenv("TOLVEK_SERVER_INVITES");
  // Mixes the accepted forms in one line: a value as the next argument, a double dash with =, and
  // a switch set to false.
  auto o = ParseOptions({"-listen", "0.0.0.0:9000", "--relay-timeout=2s", "-max-receivers", "7", "-help=false"});
  // Must be an ASSERT, as the lines below read the value that a failed result does not have.
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->listen, "0.0.0.0:9000");
  EXPECT_EQ(o->relayTimeout, 2s);
  EXPECT_EQ(o->maxReceivers, 7);
  EXPECT_FALSE(o->help);
  // An option that is not given keeps the struct's default. Comparing with Options() keeps the
  // test valid when that default changes.
  EXPECT_EQ(o->controlIdle, Options().controlIdle);
  EXPECT_TRUE(o->invites.empty());
}

// The values take the same syntax as tolvek-cli's options: integers with
// base prefixes, switches with every truth word, durations in every unit.
TEST(ParseOptions, ValuesInTheSharedSyntax) {
  // check judges the parsed Options and want describes the expectation for the failure message.
  // The prefixes give 0x10 = 16, 0o17 = 15 and 0b11 = 3; 2h0m10s is 7200 + 10 = 7210 seconds. The
  // value 1.0001ms is 1000100ns, just over one millisecond, and so rounds up to 2ms. 1024 threads
  // is the largest count allowed.
  struct Case {
    Args args;
    std::function<bool(const Options&)> check;
    const char* want;
  } cases[] = {
      {{"-max-receivers", "0x10"}, [](const Options& o) { return o.maxReceivers == 16; }, "16 receivers"},
      {{"-max-shares=0o17"}, [](const Options& o) { return o.maxShares == 15; }, "15 shares"},
      {{"-threads", "0b11"}, [](const Options& o) { return o.threads == 3; }, "3 threads"},
      {{"-max-conns", "1_000"}, [](const Options& o) { return o.maxConns == 1000; }, "1000 connections"},
      {{"-threads", "1024"}, [](const Options& o) { return o.threads == 1024; }, "1024 threads"},
      {{"-help=T"}, [](const Options& o) { return o.help; }, "help"},
      {{"-help=True"}, [](const Options& o) { return o.help; }, "help"},
      {{"-help=F"}, [](const Options& o) { return !o.help; }, "no help"},
      {{"-h"}, [](const Options& o) { return o.help; }, "help"},
      {{"--h"}, [](const Options& o) { return o.help; }, "help"},
      // Help wins over the checks of the values, as the listing is all it shows.
      {{"-help", "-max-receivers", "0"}, [](const Options& o) { return o.help; }, "help"},
      // The server counts in milliseconds: a shorter positive time is one.
      {{"-max-ttl", "1us"}, [](const Options& o) { return o.maxTTL == 1ms; }, "max-ttl 1ms"},
      {{"-max-ttl", "1ns"}, [](const Options& o) { return o.maxTTL == 1ms; }, "max-ttl 1ms"},
      {{"-relay-idle", "1.0001ms"}, [](const Options& o) { return o.relayIdle == 2ms; }, "relay-idle 2ms"},
      {{"-relay-timeout", "1.5s"}, [](const Options& o) { return o.relayTimeout == 1500ms; }, "relay-timeout 1.5s"},
      {{"-control-idle", "+2m"}, [](const Options& o) { return o.controlIdle == 2min; }, "control-idle 2m"},
      {{"-drain-grace", "0"}, [](const Options& o) { return o.drainGrace == 0ms; }, "drain-grace 0"},
      {{"-sender-grace=2h0m10s"}, [](const Options& o) { return o.senderGrace == 7210s; }, "sender-grace 2h0m10s"},
      // A default longer than the longest lifetime is shortened to it.
      {{"-max-ttl", "1h"}, [](const Options& o) { return o.defaultTTL == 1h && o.maxTTL == 1h; }, "both 1h"},
      // "--" ends the options; nothing may follow it.
      {{"-max-shares", "5", "--"}, [](const Options& o) { return o.maxShares == 5; }, "5 shares"},
  };
  unsetenv("TOLVEK_SERVER_INVITES");
  for (const Case& c : cases) {
    // Every case parses into an Options of its own, so no row depends on the ones before it.
    auto o = ParseOptions(c.args);
    ASSERT_TRUE(o) << row(c.args) << ": " << o.error().Message();
    // EXPECT lets the remaining rows run after a wrong value, while a failed parse ends the test
    // at the ASSERT above.
    EXPECT_TRUE(c.check(*o)) << row(c.args) << ": want " << c.want;
  }
}

TEST(ParseOptions, UsageErrors) {
  // The wording shows which stage refuses: "for flag -name" comes from the option parser, "for
  // -name: want" from Finish, and most others from ParseOptions. Several rows sit just past a
  // limit: 9223372036854775808 is one more than an int64_t holds, the cluster secret has 31
  // characters, and -1ns would round to zero if it were checked too late. In {"-help", "x"} the
  // switch does not take x as its value, and the stray argument is reported before help is looked
  // at.
  struct Case {
    Args args;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"listen"}, "unexpected argument \"listen\""},
      {{"-", "x"}, "unexpected argument \"-\""},
      {{"--", "-listen", "x"}, "unexpected argument \"-listen\""},
      {{"-listen", "a:1", "extra"}, "unexpected argument \"extra\""},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-threads", "x"}, "invalid value \"x\" for flag -threads: parse error"},
      {{"-threads", "1025"}, "invalid value for -threads: at most 1024"},
      {{"-max-conns", "-1"}, "invalid value \"-1\" for -max-conns: want a whole number, 0 or more"},
      {{"-max-conns", "1.5"}, "invalid value \"1.5\" for flag -max-conns: parse error"},
      {{"-max-conns", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-conns: value out of range"},
      {{"-relay-timeout", "soon"}, "invalid value \"soon\" for flag -relay-timeout: parse error"},
      {{"-relay-timeout", "10"}, "invalid value \"10\" for flag -relay-timeout: parse error"},
      {{"-relay-timeout", "1e9h"}, "invalid value \"1e9h\" for flag -relay-timeout: parse error"},
      {{"-drain-grace", "-1s"}, "invalid value \"-1s\" for -drain-grace: want a duration, 0 or more"},
      {{"-drain-grace", "-1ns"}, "invalid value \"-1ns\" for -drain-grace: want a duration, 0 or more"},
      {{"-relay-idle", "0"}, "time-outs must be positive"},
      {{"-http-timeout", "0s"}, "time-outs must be positive"},
      {{"-max-ttl", "0"}, "-default-ttl and -max-ttl must be positive"},
      {{"-tls-key", "k"}, "-tls-cert and -tls-key go together"},
      {{"-max-receivers", "0"}, "-max-receivers must be at least 1"},
      {{"-invite-file", "/nonexistent/invites"}, "cannot read the invitation file \"/nonexistent/invites\""},
      {{"-help=maybe"}, "invalid boolean value \"maybe\" for -help: parse error"},
      {{"-help", "x"}, "unexpected argument \"x\""},
      {{"-ipv4-prefix", "33"}, "-ipv4-prefix must be at most 32"},
      {{"-ipv6-prefix", "129"}, "-ipv6-prefix must be at most 128"},
      {{"-control-queue-bytes", "100"}, "-control-queue-bytes must be at least 4096"},
      {{"-cluster-secret", "0123456789012345678901234567890"},
       "the cluster secret must be at least 32 characters long"},
      {{"-advertise", "10.0.0.1"}, "-advertise wants HOST:PORT with a port, not \"10.0.0.1\""},
      {{"-advertise", ":8080"}, "-advertise wants HOST:PORT with a port, not \":8080\""},
      {{"-advertise", "10.0.0.1:0"}, "-advertise wants HOST:PORT with a port, not \"10.0.0.1:0\""},
      {{"-advertise", "10.0.0.1:http"}, "-advertise wants HOST:PORT with a port, not \"10.0.0.1:http\""},
      {{"-advertise", "10.0.0.1:65536"}, "-advertise wants HOST:PORT with a port, not \"10.0.0.1:65536\""},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o) << row(c.args);
    // The type matters for the parser's own errors too, which ParseOptions has to wrap.
    EXPECT_TRUE(o.error().As<UsageError>()) << row(c.args);
    // Compares the whole text, so changing a message in the parser or in the server means changing
    // its row here.
    EXPECT_EQ(o.error().Message(), c.message) << row(c.args);
  }
  // The address list's own complaint follows the option's name.
  for (const char* proxies : {"proxy.example", "10.0.0.0/40"}) {
    // One entry is a name instead of an address, the other has a prefix longer than the 32 bits of
    // IPv4.
    auto o = ParseOptions({"-trusted-proxies", proxies});
    ASSERT_FALSE(o) << proxies;
    EXPECT_TRUE(o.error().As<UsageError>()) << proxies;
    // With start position 0, rfind can match only at the beginning, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(o.error().Message().rfind("invalid value for -trusted-proxies: ", 0), 0u) << o.error().Message();
  }
}

TEST(ParseOptions, InvitesFromEnvironment) {
  // The comma followed by a space checks that neighbouring separators yield no empty code. The
  // last argument makes setenv replace an existing value.
  setenv("TOLVEK_SERVER_INVITES", "a1, b2 c3", 1);
  auto o = ParseOptions({});
  // Comes before the ASSERT, which on failure returns at once and would leave the variable set for
  // later tests.
  unsetenv("TOLVEK_SERVER_INVITES");
  ASSERT_TRUE(o);
  // The codes must keep the order in which they were written.
  EXPECT_EQ(o->invites, (std::vector<std::string>{"a1", "b2", "c3"}));
}

TEST(ParseOptions, ClusterSecretAndAddress) {
  // Exactly the shortest length accepted, so the successful parses below also test that edge.
  const std::string secret(32, 's');
  // The first parse expects no secret, which an inherited variable would spoil.
  unsetenv("TOLVEK_CLUSTER_SECRET");
  auto o = ParseOptions({"-advertise", "[::1]:7000"});
  ASSERT_TRUE(o) << o.error().Message();
  // Having no secret is allowed, even together with -advertise.
  EXPECT_EQ(o->clusterSecret, "");
  // The check splits off the brackets in its own copies; the option keeps the text as given.
  EXPECT_EQ(o->advertise, "[::1]:7000");
  // From the environment unless the option gives one; a short one from
  // there is refused too.
  setenv("TOLVEK_CLUSTER_SECRET", secret.c_str(), 1);
  o = ParseOptions({});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->clusterSecret, secret);
  // One character longer than the variable's value, so the result shows which source was used.
  o = ParseOptions({"-cluster-secret", secret + "x"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->clusterSecret, secret + "x");
  // Five characters, to show that the length rule also covers the environment.
  setenv("TOLVEK_CLUSTER_SECRET", "short", 1);
  o = ParseOptions({});
  EXPECT_FALSE(o);
  // The help never shows the secret of the environment.
  setenv("TOLVEK_CLUSTER_SECRET", secret.c_str(), 1);
  // Called while the variable is still set; otherwise the search for the secret would prove
  // nothing.
  std::string u = UsageText();
  unsetenv("TOLVEK_CLUSTER_SECRET");
  EXPECT_EQ(u.find(secret), std::string::npos);
  // The name of the variable has to be in the help even though its value must not be.
  EXPECT_NE(u.find("TOLVEK_CLUSTER_SECRET"), std::string::npos);
}

TEST(ParseOptions, StoreFromOptionOrEnvironment) {
  // Each row combines a value of the variable with arguments. The two sources hold different
  // addresses in the row that sets both, so want tells which one won.
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> args;
    const char* want;  // nullptr: a usage error
  } cases[] = {
      {nullptr, {}, ""},
      {nullptr, {"-store", "redis://127.0.0.1:6380/2"}, "redis://127.0.0.1:6380/2"},
      {"redis://envhost:1", {}, "redis://envhost:1"},
      {"redis://envhost:1", {"-store", "redis://opt:2"}, "redis://opt:2"},  // the option wins
      {nullptr, {"-store", "127.0.0.1:6379"}, nullptr},
      {nullptr, {"-store", "redis://user:secret@h:1"}, nullptr},
      {"http://wrong", {}, nullptr},
  };
  for (const auto& c : cases) {
    // Sets or clears the variable for every row, so that a row without one also starts clean on a
    // machine that has it set.
    if (c.env) {
      setenv("TOLVEK_SERVER_STORE", c.env, 1);
    } else {
      unsetenv("TOLVEK_SERVER_STORE");
    }
    auto o = ParseOptions(c.args);
    // Cleared right after the parse, before any ASSERT can leave the test.
    unsetenv("TOLVEK_SERVER_STORE");
    if (!c.want) {
      ASSERT_FALSE(o) << (c.env ? c.env : "") << " " << (c.args.empty() ? "" : c.args.back());
      EXPECT_NE(o.error().Message().find("-store"), std::string::npos) << o.error().Message();
      // A password never reaches the message.
      EXPECT_EQ(o.error().Message().find("secret@"), std::string::npos) << o.error().Message();
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    // The address is stored as written; parsing it for the check must not rewrite it.
    EXPECT_EQ(o->store, c.want);
  }
}

TEST(UsageText, ListsEveryOptionWithDefault) {
  std::string u = UsageText();
  for (const char* flag : {"-listen string", "-tls-cert", "-tls-key", "-threads", "-default-ttl", "-max-ttl",
                           "-max-receivers", "-max-shares", "-sender-grace", "-greeting-timeout", "-control-idle",
                           "-relay-timeout", "-relay-idle", "-drain-grace", "-http-timeout", "-max-conns-per-addr",
                           "-max-conns", "-creates-per-minute", "-tcp-buffer", "-invite-file", "-help",
                           "-max-conns-per-prefix", "-creates-per-minute-per-prefix", "-max-pending-per-addr",
                           "-max-pending-per-prefix", "-ipv4-prefix", "-ipv6-prefix", "-trusted-proxies",
                           "-control-queue-bytes", "-control-read-rate", "-log-buffer", "TOLVEK_SERVER_INVITES",
                           "-cluster-secret", "-advertise",
                           "-store string", "TOLVEK_SERVER_STORE"}) {
    // EXPECT rather than ASSERT, so one run reports every option missing from the help.
    EXPECT_NE(u.find(flag), std::string::npos) << flag;
  }
  // The entries as the option parser lists them, with the defaults in its
  // form: the same listing as tolvek-cli's.
  for (const char* entry : {"  -listen string\n    \taddress to listen on, HOST:PORT (port 0 picks a free port) "
                            "(default \"127.0.0.1:8080\")\n",
                            "  -control-idle duration\n    \ta control connection silent this long is closed "
                            "(default 1m30s)\n",
                            "  -max-ttl duration\n    \tlongest lifetime of a share; longer requests are shortened "
                            "(default 168h0m0s)\n",
                            "  -threads int\n    \tnetwork threads (0: one per processor)\n",
                            "  -help\n    \tshow this help\n"}) {
    // Matches whole entries, with the type word, the tab and the line end. Defaults appear in the
    // parser's form: 90 seconds as 1m30s and seven days as 168h0m0s. The entries of -threads and
    // -help end without a default.
    EXPECT_NE(u.find(entry), std::string::npos) << entry << "\n" << u;
  }
  // The memory bound, worked out for the defaults.
  EXPECT_NE(u.find("20000 x 540 KiB + 10000 x 1 KiB + 1024 KiB = about 10558 MiB"), std::string::npos) << u;
}

}  // namespace
}  // namespace tolvek::server
