// Whole transfers where a person answers at a terminal: typed passwords with
// their retries and confirmation, the sender's approval of each receiver,
// and the receiver's offer, question and protection of existing files.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using E2eTerminalTest = TransferTest;

const std::string kQuestion = "A receiver opened the link. Let them receive? [y/N] ";
const std::string kDeclinedByReceiver =
    "A transfer was interrupted: the other side cancelled the transfer. The receiver can resume with the same link.";

Line doneReceiving(const std::string& size, const std::string& dir) {
  return Like("Done: " + Escape(size) + " received into " + Escape(dir) + " in " + kDurationPattern + R"(\.)");
}
Line doneSending(const std::string& size) {
  return Like("Done: " + Escape(size) + " sent in " + kDurationPattern + R"(\.)");
}
const Line kUntil = Like(R"(The link works until \d{4}-\d\d-\d\d \d\d:\d\d\.)");

// A receiver at a terminal without TOLVEK_PASSWORD: the first attempt goes
// without a password, then "Password: " is asked up to three times, with
// "Wrong password." after each typed one that the server refused. Nothing
// typed is ever shown.
TEST_F(E2eTerminalTest, ReceiverTypesThePassword) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "secret.txt", 5000, 20));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "secret.txt"}, {"-password"}, &s, {{"TOLVEK_PASSWORD", "open sesame"}}));

  {
    auto t = Pty::Start(CliOnTerminal({"receive", "-o", "wrong", s.link}));
    ASSERT_TRUE(t) << t.error().Message();
    Pty& p = **t;
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(p.Expect("Password: ", 20s)) << i << p.Screen();
      ASSERT_TRUE(EchoOff(p)) << i;
      p.TypeLine("guess-" + std::to_string(i));
      if (i < 2) {
        ASSERT_TRUE(p.Expect("\nWrong password.\n", 20s)) << i << p.Screen();
      }
    }
    Exit e = p.Wait(20s);
    EXPECT_EQ(e.code, 1) << Describe(e) << p.Screen();
    EXPECT_EQ(p.Screen(),
              "Password: \nWrong password.\nPassword: \nWrong password.\nPassword: \n" + kAuthLine + "\n");
    EXPECT_TRUE(p.Echo());
    EXPECT_FALSE(fs::exists(Dst("wrong")));
  }
  {
    // A wrong TOLVEK_PASSWORD is taken again for every retry, without a
    // prompt: four attempts in all.
    auto t = Pty::Start(CliOnTerminal({"receive", "-o", "wrong", s.link}, {{"TOLVEK_PASSWORD", "sesame"}}));
    ASSERT_TRUE(t) << t.error().Message();
    Exit e = (*t)->Wait(30s);
    EXPECT_EQ(e.code, 1) << Describe(e) << (*t)->Screen();
    EXPECT_EQ((*t)->Screen(), "Wrong password.\nWrong password.\nWrong password.\n" + kAuthLine + "\n");
  }
  {
    // A wrong one, then the right one, then the offer and its question.
    auto t = Pty::Start(CliOnTerminal({"receive", "-o", "dst", s.link}));
    ASSERT_TRUE(t) << t.error().Message();
    Pty& p = **t;
    ASSERT_TRUE(p.Expect("Password: ", 20s)) << p.Screen();
    ASSERT_TRUE(EchoOff(p));
    p.TypeLine("open sesamE");
    ASSERT_TRUE(p.Expect("\nWrong password.\nPassword: ", 20s)) << p.Screen();
    ASSERT_TRUE(EchoOff(p));
    p.TypeLine("open sesame");
    ASSERT_TRUE(p.Expect("Receive into dst? [y/N] ", 20s)) << p.Screen();
    p.TypeLine("y");
    Exit e = p.Wait(20s);
    EXPECT_EQ(e.code, 0) << Describe(e) << p.Screen();
    EXPECT_TRUE(LinesAre(p.Shown(), {{"Password: "},
                                      {"Wrong password."},
                                      {"Password: "},
                                      {"Offered: 1 file, 4.9 KB."},
                                      {"  secret.txt  4.9 KB"},
                                      {"Receive into dst? [y/N] y"},
                                      doneReceiving("4.9 KB", "dst")}));
    EXPECT_EQ(p.Screen().find("sesam"), std::string::npos);
    EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  }
  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
}

// send -password at a terminal asks twice; two different passwords end the
// command before any share exists, the same one twice protects the link.
TEST_F(E2eTerminalTest, SenderTypesThePasswordTwice) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "note.txt", 300, 21));
  struct {
    const char* name;
    const char* first;
    const char* second;
  } cases[] = {{"differ", "tr0ub4dor", "tr0ub4dor&3"}, {"same", "tr0ub4dor&3", "tr0ub4dor&3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyCommand cmd = CliOnTerminal({"send", "-server", ServerURL(), "-password", (Src() / "note.txt").string()});
    cmd.captureStdout = true;
    auto t = Pty::Start(cmd);
    ASSERT_TRUE(t) << t.error().Message();
    Pty& p = **t;
    ASSERT_TRUE(p.Expect("Password for the link: ")) << p.Screen();
    ASSERT_TRUE(EchoOff(p));
    p.TypeLine(c.first);
    ASSERT_TRUE(p.Expect("\nRepeat the password: ")) << p.Screen();
    ASSERT_TRUE(EchoOff(p));
    p.TypeLine(c.second);
    if (std::string_view(c.first) != c.second) {
      Exit e = p.Wait(15s);
      EXPECT_EQ(e.code, 1) << Describe(e);
      EXPECT_EQ(p.Screen(), "Password for the link: \nRepeat the password: \ntolvek-cli: the two passwords differ\n");
      EXPECT_EQ(p.Stdout(), "");
      continue;
    }
    auto link = PtyLink(p, 20s);
    ASSERT_TRUE(link) << p.Screen();
    ASSERT_TRUE(IsLink(*link)) << *link;
    Output refused = Receive(*link, Dst("refused"));
    EXPECT_EQ(refused.exit.code, 1);
    EXPECT_EQ(refused.err, kAuthLine + "\n");
    Output r = Receive(*link, Dst(), {}, {{"TOLVEK_PASSWORD", c.first}});
    EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
    EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
    Exit e = p.Wait(15s);
    EXPECT_EQ(e.code, 0) << Describe(e) << p.Screen();
    EXPECT_EQ(p.Stdout(), *link + "\n");
    EXPECT_TRUE(LinesAre(p.Shown(), {{"Password for the link: "},
                                      {"Repeat the password: "},
                                      {"Sending 1 file, 300 bytes."},
                                      kUntil,
                                      {"Tell the receiver the password by another route than the link."},
                                      {kWaitingLine},
                                      {kConnectedLine},
                                      doneSending("300 bytes")}));
    EXPECT_EQ(p.Screen().find("tr0ub4dor"), std::string::npos);
  }
}

// send -approve asks for each receiver: "no" turns the first away, "yes"
// lets the second in.
TEST_F(E2eTerminalTest, SenderApprovesEachReceiver) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "plan.odt", 70000, 22));
  TerminalSender s;
  ASSERT_NO_FATAL_FAILURE(StartSenderOnTerminal({Src() / "plan.odt"}, {"-approve"}, &s));
  Pty& p = *s.pty;

  auto first = StartReceive(s.link, Dst("first"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(p.Expect(kQuestion, 20s)) << p.Screen();
  p.TypeLine("no");
  Exit e1 = first->Wait(20s);
  EXPECT_EQ(e1.code, 1) << Describe(e1) << first->Stderr();
  EXPECT_EQ(first->Stderr(), "Waiting for the sender to approve you.\ntolvek-cli: the sender did not let this receiver in\n");
  EXPECT_FALSE(fs::exists(Dst("first")));

  auto second = StartReceive(s.link, Dst());
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(p.Expect(kQuestion, 20s)) << p.Screen();
  p.TypeLine("yes");
  Exit e2 = second->Wait(30s);
  EXPECT_EQ(e2.code, 0) << Describe(e2) << second->Stderr();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));

  Exit e = p.Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << p.Screen();
  EXPECT_EQ(p.Stdout(), s.link + "\n");
  EXPECT_TRUE(LinesAre(p.Shown(), {{"Sending 1 file, 68.4 KB."},
                                   kUntil,
                                   {kWaitingLine},
                                   {kQuestion + "no"},
                                   {kQuestion + "yes"},
                                   {kConnectedLine},
                                   doneSending("68.4 KB")}));
}

// The receiver at a terminal sees the offer (20 entries and the count of
// the rest) and is asked; "no" declines without writing anything, and the
// sender goes on serving the next receiver.
TEST_F(E2eTerminalTest, ReceiverSeesTheOfferAndDeclines) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<Line> listing;
  for (int i = 1; i <= 21; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%02d.txt", i);
    ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "many" / name, std::string(size_t(i), char('a' + i % 26))));
    if (i <= 20) listing.push_back({"  many/" + std::string(name) + "  " + (i == 1 ? "1 byte" : std::to_string(i) + " bytes")});
  }
  listing.push_back({"  and 1 more"});
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "many"}, {}, &s));

  {
    std::unique_ptr<Pty> t;
    ASSERT_NO_FATAL_FAILURE(ReceiveOnTerminal({"receive", "-o", "dst", s.link}, "no", 1, &t));
    Pty& p = *t;
    std::vector<Line> want = {{"Offered: 21 files, 231 bytes."}};
    want.insert(want.end(), listing.begin(), listing.end());
    want.push_back({"Receive into dst? [y/N] no"});
    want.push_back({"tolvek-cli: declined"});
    EXPECT_TRUE(LinesAre(p.Shown(), want));
    EXPECT_EQ(Entries(Dst()), std::vector<std::string>{});
  }
  ASSERT_TRUE(s.proc->WaitFor(Pipe::kStderr, kDeclinedByReceiver + "\n", 20s)) << s.proc->Stderr();
  ASSERT_TRUE(WaitReceiversLeft(1)) << ServerLog();

  {
    // The default folder is the working one, and the messages say ".".
    fs::create_directories(Dst());
    PtyCommand cmd = CliOnTerminal({"receive", s.link});
    cmd.dir = Dst().string();
    auto t = Pty::Start(cmd);
    ASSERT_TRUE(t) << t.error().Message();
    Pty& p = **t;
    ASSERT_TRUE(p.Expect("Receive into .? [y/N] ", 20s)) << p.Screen();
    p.TypeLine("YES");
    Exit e = p.Wait(20s);
    EXPECT_EQ(e.code, 0) << Describe(e) << p.Screen();
    std::vector<Line> want = {{"Offered: 21 files, 231 bytes."}};
    want.insert(want.end(), listing.begin(), listing.end());
    want.push_back({"Receive into .? [y/N] YES"});
    want.push_back(doneReceiving("231 bytes", "."));
    EXPECT_TRUE(LinesAre(p.Shown(), want));
    EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  }

  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), {{"Sending 21 files, 231 bytes."},
                                          kUntil,
                                          {kWaitingLine},
                                          {kConnectedLine},
                                          {kDeclinedByReceiver},
                                          {kConnectedLine},
                                          doneSending("231 bytes")}));
}

// A receiver that takes longer to answer the question than the relay lets a
// connection stay silent: the connection keeps answering the relay's pings
// meanwhile, so the transfer goes on over the same relay pair, with no
// reconnection.
TEST_F(E2eTerminalTest, SlowAnswerKeepsTheRelayPair) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-relay-idle", "1s"}));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "a.bin", 3 << 20, 7));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "a.bin"}, {}, &s));

  auto t = Pty::Start(CliOnTerminal({"receive", "-o", "dst", s.link}));
  ASSERT_TRUE(t) << t.error().Message();
  Pty& p = **t;
  ASSERT_TRUE(p.Expect("Receive into dst? [y/N] ", 20s)) << p.Screen();
  // Three times the relay's limit of silence.
  std::this_thread::sleep_for(3s);
  p.TypeLine("y");
  Exit e = p.Wait(20s);
  EXPECT_EQ(e.code, 0) << Describe(e) << p.Screen();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));

  Exit se = s.proc->Wait(15s);
  EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
  EXPECT_EQ(s.proc->Stderr().find("interrupted"), std::string::npos) << s.proc->Stderr();
  std::string log = ServerLog();
  size_t pairs = 0;
  for (size_t at = log.find("relay ready"); at != std::string::npos; at = log.find("relay ready", at + 1)) pairs++;
  EXPECT_EQ(pairs, 2u) << "relay legs made ready (one pair is two):\n" << log;
}

// A file of the offer that already exists stops the receiver before the
// question, naming the path; nothing is written. With -overwrite the
// question comes and the file is replaced.
TEST_F(E2eTerminalTest, ExistingFileStopsBeforeTheQuestion) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "docs/a.txt", 2000, 23));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "docs/b.txt", 3000, 24));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Dst() / "docs/b.txt", "old\n"));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "docs"}, {}, &s));

  {
    auto t = Pty::Start(CliOnTerminal({"receive", "-o", "dst", s.link}));
    ASSERT_TRUE(t) << t.error().Message();
    Pty& p = **t;
    Exit e = p.Wait(20s);
    EXPECT_EQ(e.code, 1) << Describe(e) << p.Screen();
    EXPECT_EQ(p.Shown(),
              "Offered: 2 files, 4.9 KB.\n"
              "  docs/a.txt  2.0 KB\n"
              "  docs/b.txt  2.9 KB\n"
              "tolvek-cli: dst/docs/b.txt already exists. Choose another folder with -o, or pass -overwrite\n");
    EXPECT_EQ(ReadFile(Dst() / "docs/b.txt"), "old\n");
    EXPECT_EQ(Entries(Dst()), (std::vector<std::string>{"docs", "docs/b.txt"}));
  }
  ASSERT_TRUE(s.proc->WaitFor(Pipe::kStderr, kDeclinedByReceiver + "\n", 20s)) << s.proc->Stderr();
  ASSERT_TRUE(WaitReceiversLeft(1)) << ServerLog();

  {
    std::unique_ptr<Pty> t;
    ASSERT_NO_FATAL_FAILURE(ReceiveOnTerminal({"receive", "-o", "dst", "-overwrite", s.link}, "y", 0, &t));
    EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
    EXPECT_EQ(Entries(Dst()), (std::vector<std::string>{"docs", "docs/a.txt", "docs/b.txt"}));
  }
  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
}

}  // namespace
}  // namespace tolvek::e2e
