// What a person sees around a transfer besides the fixed lines: the live
// status line on a terminal, the words while one side waits for the other,
// and the mistakes that send finds before any link exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using E2eWordsTest = TransferTest;

const Line kUntil = Like(R"(The link works until \d{4}-\d\d-\d\d \d\d:\d\d\.)");

const std::string kApprovalWait = "Waiting for the sender to approve you.";

// On a terminal the receiver and the sender draw a status line (a bar,
// bytes, and the file) and erase it before every other line, so that the
// terminal ends up showing exactly the lines it shows without it; without
// a terminal not a byte of it is written.
TEST_F(E2eWordsTest, LiveLineOnTerminalOnly) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "disk.img", 12 << 20, 40));
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    const fs::path dst = Dst(terminal ? "t" : "p");
    TerminalSender s;
    ASSERT_NO_FATAL_FAILURE(StartSenderOnTerminal({Src() / "disk.img"}, {}, &s));
    Pty& sender = *s.pty;

    std::string raw, shown;
    if (terminal) {
      auto r = Pty::Start(CliOnTerminal({"receive", "-yes", "-o", dst.string(), s.link}));
      ASSERT_TRUE(r) << r.error().Message();
      Exit e = (*r)->Wait(60s);
      EXPECT_EQ(e.code, 0) << Describe(e) << (*r)->Screen();
      raw = (*r)->Screen();
      shown = (*r)->Shown();
    } else {
      Output o = Receive(s.link, dst);
      EXPECT_EQ(o.exit.code, 0) << Describe(o.exit) << o.err;
      raw = shown = o.err;
    }
    EXPECT_EQ(FileDigests(dst), FileDigests(Src()));
    Exit se = sender.Wait(20s);
    EXPECT_EQ(se.code, 0) << Describe(se) << sender.Screen();

    EXPECT_TRUE(LinesAre(shown, {{"Offered: 1 file, 12 MB."},
                                 {"  disk.img  12 MB"},
                                 Like(R"(Done: 12 MB received into .* in )" + kDurationPattern + R"(\.)")}))
        << raw;
    if (terminal) {
      // Drawn at least once with the file, every drawing erased again.
      EXPECT_TRUE(std::regex_search(raw, std::regex(R"(\r\[[=> ]{20}\] +\d+%  .* of 12 MB.*  disk\.img\x1b\[K)")))
          << raw;
      EXPECT_EQ(raw.substr(raw.rfind("Done: ") - 4, 4), "\r\x1b[K") << "the line was not erased before the summary";
      for (int tenth : ProgressTenths(shown)) EXPECT_GE(tenth, 1);
      EXPECT_TRUE(LinesAre(sender.Shown(), {{"Sending 1 file, 12 MB."},
                                            kUntil,
                                            {kWaitingLine},
                                            {kConnectedLine},
                                            Like(R"(Done: 12 MB sent in )" + kDurationPattern + R"(\.)")}))
          << sender.Screen();
      EXPECT_NE(sender.Screen().find("\x1b[K"), std::string::npos) << "the sender drew no line";
    } else {
      EXPECT_EQ(raw.find('\r'), std::string::npos) << raw;
      EXPECT_EQ(raw.find('\x1b'), std::string::npos) << raw;
    }
  }
}

// A receiver of an -approve link is told that it waits for the sender,
// before the sender has answered; the sender hears of the receiver.
TEST_F(E2eWordsTest, ReceiverWaitsForApproval) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "a.txt", "approve me\n"));
  TerminalSender s;
  ASSERT_NO_FATAL_FAILURE(StartSenderOnTerminal({Src() / "a.txt"}, {"-approve"}, &s));
  Pty& p = *s.pty;

  auto r = StartReceive(s.link, Dst());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(p.Expect("A receiver opened the link. Let them receive? [y/N] ", 20s)) << p.Screen();
  ASSERT_TRUE(r->WaitFor(Pipe::kStderr, kApprovalWait + "\n", 20s)) << r->Stderr();
  p.TypeLine("y");
  Exit e = r->Wait(20s);
  EXPECT_EQ(e.code, 0) << Describe(e) << r->Stderr();
  EXPECT_TRUE(LinesAre(r->Stderr(), {{kApprovalWait},
                                     {"Offered: 1 file, 11 bytes."},
                                     {"  a.txt  11 bytes"},
                                     Like(R"(Done: 11 bytes received into .*)")}));
  EXPECT_EQ(p.Wait(15s).code, 0) << p.Screen();
}

// A receiver that comes while the sender is away says so, with the time
// the link ends, and goes on waiting until the link is gone.
TEST_F(E2eWordsTest, ReceiverWaitsForAnAbsentSender) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-sender-grace", "4s"}));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSenderOfOneFile(&s));
  ASSERT_NO_FATAL_FAILURE(KillWaitingSender(s));

  Output r = Receive(s.link, Dst(), {}, {}, 30s);
  EXPECT_EQ(r.exit.code, 1) << Describe(r.exit);
  EXPECT_TRUE(LinesAre(r.err, {Like(kOfflinePattern), {kNotFoundLine}})) << r.err;
}

// -quiet says nothing but what it must: a question about an offer comes
// with the offer it asks about, and no status line is drawn.
TEST_F(E2eWordsTest, QuietStillShowsTheOfferItAsksAbout) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSenderOfOneFile(&s));
  std::unique_ptr<Pty> t;
  ASSERT_NO_FATAL_FAILURE(ReceiveOnTerminal({"receive", "-quiet", "-o", "dst", s.link}, "y", 0, &t));
  Pty& p = *t;
  EXPECT_EQ(p.Screen(), "Offered: 1 file, 2 bytes.\n  a.txt  2 bytes\nReceive into dst? [y/N] y\n");
  EXPECT_EQ(ReadFile(Dst() / "a.txt"), "a\n");
  EXPECT_EQ(s.proc->Wait(15s).code, 0) << s.proc->Stderr();
}

// With several receivers the sender numbers each one as it connects.
TEST_F(E2eWordsTest, SenderNumbersItsReceivers) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "b.bin", 3000, 41));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "b.bin"}, {"-receivers", "2"}, &s));
  for (int i = 1; i <= 2; i++) {
    Output r = Receive(s.link, Dst("r" + std::to_string(i)));
    EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
    ASSERT_TRUE(WaitReceiversLeft(size_t(i))) << ServerLog();
  }
  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), {{"Sending 1 file, 2.9 KB."},
                                          kUntil,
                                          {kWaitingLine},
                                          {"Receiver 1 connected."},
                                          {"Receiver 1 of 2 has everything."},
                                          {"Receiver 2 connected."},
                                          {"Receiver 2 of 2 has everything."},
                                          Like(R"(Done: 2.9 KB sent in .*)")}));
}

// Mistakes that send finds in its operands before it asks any server for
// a link: nothing reaches standard output, and the words say what to do.
TEST_F(E2eWordsTest, SendRefusesBeforeAnyLink) {
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "a/f.txt", "one\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "b/f.txt", "two\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "c/f.txt", "three\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "d/g", "file\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "g/x", "below a folder named g\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "odd/real.txt", "real\n"));
  fs::create_directories(Src() / "odd/empty/deeper");
  fs::create_directories(Src() / "odd/also-empty");
  fs::create_symlink("real.txt", Src() / "odd/link1");
  fs::create_symlink("nowhere", Src() / "odd/link2");
  ASSERT_EQ(mkfifo((Src() / "odd/pipe").c_str(), 0600), 0);
  fs::create_directories(Src() / "hollow/inner");
  fs::create_symlink("x", Src() / "only-link");

  // A server that is never reached: each row fails before it.
  const std::string server = "http://127.0.0.1:1";
  const std::string refused = "tolvek-cli: Post \"http://127.0.0.1:1/api/v1/sessions\": ";
  struct {
    const char* name;
    Args operands;
    std::vector<Line> want;
  } cases[] = {
      {"stdin", {"-"},
       {{"tolvek-cli: standard input cannot be sent: the receiver is shown every file's name and size before "
         "anything arrives, so save the data to a file and send that (a file named - is sent as ./-)"}}},
      {"same name", {"src/a/f.txt", "src/b/f.txt"},
       {{"tolvek-cli: src/a/f.txt and src/b/f.txt would all arrive as f.txt; rename one, or send the folders "
         "that hold them"}}},
      {"two clashes", {"src/a/f.txt", "src/b/f.txt", "src/c/f.txt", "src/d/g", "src/g"},
       {{"src/a/f.txt, src/b/f.txt and src/c/f.txt would all arrive as f.txt."},
        {"src/d/g would arrive as g, a name that src/g/x needs for a folder."},
        {"tolvek-cli: 2 names would each arrive more than once; rename the files, or send the folders that "
         "hold them"}}},
      {"skipped", {"src/odd"},
       {{"Skipped 2 symbolic links, 1 named pipe and 2 empty folders."},
        {"Sending 1 file, 5 bytes."},
        Like(Escape(refused) + ".*")}},
      {"nothing left", {"src/hollow", "src/only-link"},
       {{"Skipped 1 symbolic link and 1 empty folder."}, {"tolvek-cli: nothing to send"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"send", "-server", server};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    Output o = RunProcess(Cli(args), 20s);
    EXPECT_EQ(o.exit.code, 1) << Describe(o.exit);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(LinesAre(o.err, c.want));
  }
}

// A file that cannot be read stops send at once, naming it. Run as an
// ordinary user, since the superuser reads every file.
TEST_F(E2eWordsTest, SendRefusesAnUnreadableFile) {
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "ok.txt", "fine\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "secret.txt", "mine\n"));
  ASSERT_EQ(chmod((Src() / "secret.txt").c_str(), 0), 0);
  Args args = {"send", "-server", "http://127.0.0.1:1", "src"};
  Command cmd = Cli(args);
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    ASSERT_EQ(chmod(Tmp().c_str(), 0755), 0);
    cmd.args.insert(cmd.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", TOLVEK_CLI_BIN});
    cmd.path = "/usr/bin/setpriv";
  }
  Output o = RunProcess(cmd, 20s);
  EXPECT_EQ(o.exit.code, 1) << Describe(o.exit) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tolvek-cli: cannot read src/secret.txt: Permission denied. Every file must be readable before a link "
            "is made; fix its permissions or leave it out\n");
}

// Addresses that cannot work are explained with what to do instead: the
// built-in placeholder, and https:// to a local server that speaks plain
// HTTP.
TEST_F(E2eWordsTest, ServerAddressMistakesExplained) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteFile(Tmp() / "f.txt", "f\n"));
  const std::string hostPort = ServerURL().substr(std::string("http://").size());
  Output o = RunProcess(Cli({"send", "-server", hostPort, "f.txt"}), 30s);
  EXPECT_EQ(o.exit.code, 1) << Describe(o.exit);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(LinesAre(o.err, {{"Sending 1 file, 2 bytes."},
                               {"tolvek-cli: the server at https://" + hostPort +
                                " answered without encryption. A server on this machine that speaks plain HTTP is "
                                "reached with -server http://" + hostPort}}));

  const std::string builtIn = TOLVEK_DEFAULT_SERVER;
  if (builtIn.find(".example.") == std::string::npos) GTEST_SKIP() << "built with a real default server";
  Output d = RunProcess(Cli({"send", "f.txt"}), 30s);
  EXPECT_EQ(d.exit.code, 1) << Describe(d.exit);
  EXPECT_EQ(d.err, "tolvek-cli: no server is configured: " + builtIn +
                       " is only a placeholder. Choose a server with -server ADDRESS, or set TOLVEK_SERVER\n");
}

// The README's way for a script to take the link and let send run on: the
// first line through a named pipe, then wait.
TEST_F(E2eWordsTest, ScriptTakesTheLinkFromAPipe) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Tmp() / "report.pdf", 40000, 42));
  const std::string script = std::string("mkfifo link.fifo\n") + "'" + TOLVEK_CLI_BIN + "' send -quiet -server " +
                             ServerURL() +
                             " report.pdf > link.fifo &\n"
                             "read -r link < link.fifo\n"
                             "rm link.fifo\n"
                             "echo \"$link\" > link.txt\n"
                             "wait\n";
  Command cmd = Cli({"-c", script});
  cmd.path = "/bin/sh";
  auto sh = Process::Start(cmd);
  ASSERT_TRUE(sh) << sh.error().Message();
  std::string link;
  ASSERT_TRUE(Eventually(
      [&] {
        link = ReadFile(Tmp() / "link.txt");
        return !link.empty() && link.back() == '\n';
      },
      20s))
      << (*sh)->Stderr();
  link.pop_back();
  ASSERT_TRUE(IsLink(link)) << link;
  Output r = Receive(link, Dst());
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(ReadFile(Dst() / "report.pdf"), ReadFile(Tmp() / "report.pdf"));
  Exit e = (*sh)->Wait(20s);
  EXPECT_EQ(e.code, 0) << Describe(e) << (*sh)->Stderr();
  EXPECT_EQ((*sh)->Stderr(), "");
  EXPECT_FALSE(fs::exists(Tmp() / "link.fifo"));
}

}  // namespace
}  // namespace tolvek::e2e
