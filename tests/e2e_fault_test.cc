// Whole transfers when things go wrong: a relay connection cut under the
// receiver, a sender that disappears, a link that runs out, and an interrupt
// (Ctrl+C) on either side in the middle of a transfer.
//
// A TCP proxy between the receiver and the server makes the faults: the
// receiver's link points at the proxy, so both its control channel and its
// relay connections pass through it. The rules are set by byte counts that
// only a relay connection reaches, so the control channel is left alone.
#include <gtest/gtest.h>

#include <regex>
#include <signal.h>
#include <sys/xattr.h>

#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using E2eFaultTest = TransferTest;
using client::TcpProxy;

const Line kUntil = Like(R"(The link works until \d{4}-\d\d-\d\d \d\d:\d\d\.)");

Line doneSending(const std::string& size) {
  return Like("Done: " + Escape(size) + " sent in " + kDurationPattern + R"(\.)");
}

int64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : int64_t(n);
}

// The count of bytes on the disk that a ".part" file's marker records; -1
// without a marker.
int64_t MarkedCount(const fs::path& p) {
  unsigned char v[64];
  ssize_t n = getxattr(p.c_str(), "user.tolvek.part", v, sizeof v);
  if (n != 44) return -1;
  int64_t count = 0;
  for (int k = 36; k < 44; k++) count = (count << 8) | v[k];
  return count;
}

// The relay under the receiver is cut three times, each time after 3 MiB;
// the receive goes on within the same run, each time from where it broke
// off, and the file arrives whole. The sender says so for every cut and
// keeps serving.
TEST_F(E2eFaultTest, RelayCutMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int64_t size = 24 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "video.mkv", size, 30));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "video.mkv"}, {}, &s));
  TcpProxy* proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  proxy->CutAfter(3 << 20, TcpProxy::kToClient);

  auto r = StartReceive(Through(*proxy, s.link), Dst());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(Eventually([&] { return proxy->Cuts() >= 3; }, 40s))
      << proxy->Cuts() << " cuts\nreceiver: " << r->Stderr() << "\nsender: " << s.proc->Stderr();
  proxy->CutAfter(-1);
  // The next attempt comes at least 600 ms after the third cut: what the
  // proxy forwards from here on is the last relay connection.
  const int64_t beforeLast = proxy->Forwarded(TcpProxy::kToClient);

  Exit e = r->Wait(60s);
  EXPECT_EQ(e.code, 0) << Describe(e) << r->Stderr();
  EXPECT_EQ(r->Stdout(), "");
  // The offer is shown and accepted once, whatever the reconnections.
  EXPECT_TRUE(LinesAre(r->Stderr(),
                       {{"Offered: 1 file, 24 MB."},
                        {"  video.mkv  24 MB"},
                        Like("Done: 24 MB received into " + Escape(Dst().string()) + " in " + kDurationPattern +
                             R"(\.)")}));
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  EXPECT_EQ(proxy->Cuts(), 3);
  // Resumed, not started again: the last connection carried only the rest
  // of the file. (Of the 9 MiB before the cuts, whatever was still in
  // flight when a connection broke is sent again, so "the rest" is not
  // exact.)
  const int64_t last = proxy->Forwarded(TcpProxy::kToClient) - beforeLast;
  EXPECT_LT(last, size - (1 << 20)) << "the last connection carried the whole file again";

  Exit se = s.proc->Wait(15s);
  EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
  // The interruptions of one receiver are shown at most once every few
  // seconds; those held back are counted, in the next such line or at the
  // end, so that every cut is accounted for.
  std::vector<Line> want = {{"Sending 1 file, 24 MB."}, kUntil, {kWaitingLine}, {kConnectedLine}};
  for (int i = 0; i < proxy->Cuts(); i++) want.push_back({kReconnectedLine});
  std::string rest;
  int accounted = 0;
  const std::regex shown(kInterruptedPattern +
                         R"((?: \((\d+) more like it not shown\.\))?)");
  const std::regex held(R"((\d+) more interruptions were not shown\.)");
  for (const std::string& line : Lines(s.proc->Stderr())) {
    std::smatch m;
    if (std::regex_match(line, m, shown)) {
      accounted += 1 + (m[1].matched ? std::stoi(m[1].str()) : 0);
    } else if (std::regex_match(line, m, held)) {
      accounted += std::stoi(m[1].str());
    } else {
      rest += line + "\n";
    }
  }
  EXPECT_EQ(accounted, proxy->Cuts()) << s.proc->Stderr();
  want.push_back(doneSending("24 MB"));
  EXPECT_TRUE(LinesAre(rest, want));
}

// The sender's connection to the server is reset and cannot come back for
// a while: the sender says so once, joins again by itself once the server
// can be reached, and serves the receiver who came meanwhile. Only the
// sender goes through the proxy.
TEST_F(E2eFaultTest, SenderLosesTheServerAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "a.bin", 300 << 10, 33));
  TcpProxy* proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  auto p = Process::Start(Cli({"send", "-server", proxy->URL(), (Src() / "a.bin").string()}));
  ASSERT_TRUE(p) << p.error().Message();
  std::unique_ptr<Process> sender = std::move(*p);
  auto link = sender->WaitForLine(Pipe::kStdout, 20s);
  ASSERT_TRUE(link) << sender->Stderr();
  ASSERT_TRUE(sender->WaitFor(Pipe::kStderr, kWaitingLine + "\n", 20s)) << sender->Stderr();

  proxy->CutAfter(0, TcpProxy::kBoth, true);  // every new connection is reset at once
  proxy->CutAll(true);
  const std::string lost = "The connection to the server was lost; joining it again.";
  ASSERT_TRUE(sender->WaitFor(Pipe::kStderr, lost + "\n", 20s)) << sender->Stderr();
  auto r = StartReceive(ServerURL() + link->substr(proxy->URL().size()), Dst());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(Eventually([&] { return ServerLog().find("control joined role=receiver") != std::string::npos; }, 20s))
      << ServerLog();
  proxy->CutAfter(-1);

  Exit e = r->Wait(60s);
  EXPECT_EQ(e.code, 0) << Describe(e) << r->Stderr();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  Exit se = sender->Wait(20s);
  EXPECT_EQ(se.code, 0) << Describe(se) << sender->Stderr();
  EXPECT_EQ(sender->Stdout(), *link + "\n");
  EXPECT_TRUE(LinesAre(sender->Stderr(), {{"Sending 1 file, 300 KB."},
                                          kUntil,
                                          {kWaitingLine},
                                          {lost},
                                          {"Connected to the server again."},
                                          {kConnectedLine},
                                          doneSending("300 KB")}))
      << sender->Stderr();
}

// A sender that was killed (so it could not delete its share) is gone for
// good once the server's grace for an absent sender has passed; a receiver
// that comes or waits meanwhile gets the sentence for a link that is gone.
TEST_F(E2eFaultTest, SenderKilledBeforeTheReceiverCame) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-sender-grace", "1s"}));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSenderOfOneFile(&s));
  ASSERT_NO_FATAL_FAILURE(KillWaitingSender(s));

  Output r = Receive(s.link, Dst(), {}, {}, 30s);
  EXPECT_EQ(r.exit.code, 1) << Describe(r.exit);
  EXPECT_EQ(r.out, "");
  // A receiver that comes within the grace is told that the sender is away.
  EXPECT_EQ(Without(r.err, kOfflinePattern), kNotFoundLine + "\n");
  EXPECT_FALSE(fs::exists(Dst()));
}

TEST_F(E2eFaultTest, SenderKilledMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-sender-grace", "1s"}));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "big.bin", 16 << 20, 31));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "big.bin"}, {}, &s));
  TcpProxy* proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  proxy->StallAfter(2 << 20, TcpProxy::kToClient);  // holds the relay after 2 MiB
  auto r = StartReceive(Through(*proxy, s.link), Dst());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(Eventually([&] { return proxy->Forwarded(TcpProxy::kToClient) >= (2 << 20); }, 20s))
      << r->Stderr();

  s.proc->Signal(SIGKILL);
  EXPECT_EQ(s.proc->Wait(10s).signal, SIGKILL);
  Exit e = r->Wait(30s);
  EXPECT_EQ(e.code, 1) << Describe(e);
  // Whether the server reports the sender offline before it ends the link
  // is a race; the words for it may come or not.
  EXPECT_TRUE(LinesAre(Without(r->Stderr(), kOfflinePattern),
                       {{"Offered: 1 file, 16 MB."}, {"  big.bin  16 MB"}, {kNotFoundLine}}));
  EXPECT_EQ(Entries(Dst()), std::vector<std::string>{"big.bin.part"});
}

// A link whose lifetime (-ttl) ran out: the server ends it, the sender
// stops with the sentence for it, and so does a receiver that comes later.
TEST_F(E2eFaultTest, LinkExpired) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSenderOfOneFile(&s, {"-ttl", "1s"}));
  Exit e = s.proc->Wait(20s);
  EXPECT_EQ(e.code, 1) << Describe(e) << s.proc->Stderr();
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), {{"Sending 1 file, 2 bytes."}, kUntil, {kWaitingLine}, {kNotFoundLine}}));

  Output r = Receive(s.link, Dst());
  EXPECT_EQ(r.exit.code, 1) << Describe(r.exit);
  EXPECT_EQ(r.err, kNotFoundLine + "\n");
  EXPECT_FALSE(fs::exists(Dst()));
}

// Ctrl+C at the sender while a receiver is in the middle: "Cancelled.", 130,
// no word about the transfer it cut short, and the share is deleted, which
// the waiting receiver and any later one are told.
TEST_F(E2eFaultTest, SenderInterruptedMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "big.bin", 16 << 20, 32));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "big.bin"}, {}, &s));
  TcpProxy* proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  proxy->StallAfter(2 << 20, TcpProxy::kToClient);
  auto r = StartReceive(Through(*proxy, s.link), Dst("held"));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(Eventually([&] { return proxy->Forwarded(TcpProxy::kToClient) >= (2 << 20); }, 20s))
      << r->Stderr();

  s.proc->Signal(SIGINT);
  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 130) << Describe(e) << s.proc->Stderr();
  EXPECT_EQ(s.proc->Stdout(), s.link + "\n");
  EXPECT_TRUE(LinesAre(s.proc->Stderr(),
                       {{"Sending 1 file, 16 MB."}, kUntil, {kWaitingLine}, {kConnectedLine}, {"Cancelled."}}));

  Output later = Receive(s.link, Dst("later"));
  EXPECT_EQ(later.exit.code, 1) << Describe(later.exit);
  EXPECT_EQ(later.err, kNotFoundLine + "\n");

  Exit re = r->Wait(20s);
  EXPECT_EQ(re.code, 1) << Describe(re);
  // Whether the server reports the sender offline before it ends the link
  // is a race; the words for it may come or not.
  EXPECT_TRUE(LinesAre(Without(r->Stderr(), kOfflinePattern),
                       {{"Offered: 1 file, 16 MB."}, {"  big.bin  16 MB"}, {kNotFoundLine}}));
}

// Ctrl+C at the receiver in the middle: "Cancelled.", 130, and what arrived
// stays under ".part" names only. The sender is told that the transfer broke
// off and serves the next receiver, which starts afresh into the same
// folder.
TEST_F(E2eFaultTest, ReceiverInterruptedMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int64_t bigSize = 16 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "pack/a.txt", 10000, 33));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "pack/z.bin", bigSize, 34));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "pack"}, {}, &s));
  TcpProxy* proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  proxy->StallAfter(4 << 20, TcpProxy::kToClient);
  auto r = StartReceive(Through(*proxy, s.link), Dst());
  ASSERT_NE(r, nullptr);
  const fs::path part = Dst() / "pack/z.bin.part";
  ASSERT_TRUE(Eventually([&] { return sizeOf(part) >= (3 << 20); }, 20s)) << sizeOf(part) << r->Stderr();

  r->Signal(SIGINT);
  Exit e = r->Wait(15s);
  EXPECT_EQ(e.code, 130) << Describe(e) << r->Stderr();
  EXPECT_EQ(r->Stdout(), "");
  EXPECT_TRUE(LinesAre(r->Stderr(), {{"Offered: 2 files, 16.0 MB."},
                                     {"  pack/a.txt  9.8 KB"},
                                     {"  pack/z.bin  16 MB"},
                                     Like(R"(Kept \S+ MB in 2 partial files; run the same command again to continue\.)"),
                                     {"Cancelled."}}));
  EXPECT_EQ(Entries(Dst()), (std::vector<std::string>{"pack", "pack/a.txt.part", "pack/z.bin.part"}));
  EXPECT_EQ(FileSHA256(Dst() / "pack/a.txt.part"), FileSHA256(Src() / "pack/a.txt"));
  int64_t got = sizeOf(part);
  EXPECT_GE(got, 3 << 20);
  EXPECT_LT(got, bigSize);
  EXPECT_EQ(FileSHA256(part), FileSHA256(Src() / "pack/z.bin", got)) << "not a prefix of the file";

  ASSERT_TRUE(Eventually([&] { return CountMatching(s.proc->Stderr(), kInterruptedPattern) == 1; }, 20s))
      << s.proc->Stderr();
  proxy->StallAfter(-1);
  ASSERT_TRUE(WaitReceiversLeft(1)) << ServerLog();
  ASSERT_TRUE(WaitRelayPairsEnded()) << ServerLog();

  // The same command again continues from what the first run left: the
  // server relays only the rest.
  int64_t relayedBefore = RelayedBytes();
  Output again = Receive(s.link, Dst());
  EXPECT_EQ(again.exit.code, 0) << Describe(again.exit) << again.err;
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));  // no ".part" left over
  int64_t relayed = RelayedBytes() - relayedBefore;
  EXPECT_GE(relayed, bigSize - got);
  EXPECT_LT(relayed, bigSize - got + (256 << 10)) << "relayed more than the rest";

  Exit se = s.proc->Wait(15s);
  EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), {{"Sending 2 files, 16.0 MB."},
                                          kUntil,
                                          {kWaitingLine},
                                          {kConnectedLine},
                                          Like(kInterruptedPattern),
                                          {kConnectedLine},
                                          doneSending("16.0 MB")}));
}

// A receiver killed outright (no chance to record anything more) leaves
// the count of its last flush: the same command continues from there, and
// relays only the rest. A later share of the same files is another offer:
// its receive starts from zero.
TEST_F(E2eFaultTest, ReceiverKilledContinuesFromTheLastFlush) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int64_t size = 48 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "big.bin", size, 35));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "big.bin"}, {}, &s));
  TcpProxy* proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  proxy->StallAfter(40 << 20, TcpProxy::kToClient);
  auto r = StartReceive(Through(*proxy, s.link), Dst(), {"-yes"});
  ASSERT_NE(r, nullptr);
  const fs::path part = Dst() / "big.bin.part";
  ASSERT_TRUE(Eventually([&] { return MarkedCount(part) >= (32 << 20); }, 30s)) << sizeOf(part) << r->Stderr();
  r.reset();  // SIGKILL
  int64_t kept = MarkedCount(part);
  EXPECT_EQ(kept, 32 << 20);
  proxy->StallAfter(-1);
  ASSERT_TRUE(WaitReceiversLeft(1)) << ServerLog();
  ASSERT_TRUE(WaitRelayPairsEnded()) << ServerLog();

  int64_t relayedBefore = RelayedBytes();
  Output again = Receive(s.link, Dst());
  EXPECT_EQ(again.exit.code, 0) << Describe(again.exit) << again.err;
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  int64_t relayed = RelayedBytes() - relayedBefore;
  EXPECT_GE(relayed, size - kept);
  EXPECT_LT(relayed, size - kept + (256 << 10)) << "relayed more than the rest";
  EXPECT_LT(MarkedCount(Dst() / "big.bin"), 0) << "the marker stays on the received file";
  EXPECT_EQ(s.proc->Wait(15s).code, 0) << s.proc->Stderr();

  // A new share of the same file, into a folder that holds an unfinished
  // ".part" of the old one: nothing of it is trusted.
  fs::remove(Dst() / "big.bin");
  fs::copy_file(Src() / "big.bin", part);
  Sender other;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "big.bin"}, {}, &other));
  relayedBefore = RelayedBytes();
  Output fresh = Receive(other.link, Dst());
  EXPECT_EQ(fresh.exit.code, 0) << Describe(fresh.exit) << fresh.err;
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  EXPECT_GE(RelayedBytes() - relayedBefore, size);
  EXPECT_EQ(other.proc->Wait(15s).code, 0) << other.proc->Stderr();
}

}  // namespace
}  // namespace tolvek::e2e
