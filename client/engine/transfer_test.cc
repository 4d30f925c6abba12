// Whole transfers: Send and Receive over the in-process pipe, from files on
// disk to a destination folder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client/engine/files.h"
#include "client/engine/receiver.h"
#include "client/engine/sender.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/pipe_transport.h"
#include "protocol/records.h"

namespace tolvek::client {
namespace {

using namespace protocol;
using testutil::FileSHA256;
using testutil::ListTree;
using testutil::Pattern;
using testutil::SessionKey;
using testutil::TempDir;
using testutil::WriteBigFile;
using testutil::WriteFile;

// A Source that records where each file is opened.
class RecordingSource : public Source {
 public:
  explicit RecordingSource(Source& inner) : inner_(inner) {}
  const protocol::Manifest& Manifest() const override { return inner_.Manifest(); }
  Result<std::unique_ptr<Reader>> Open(int index, int64_t offset) override {
    std::lock_guard<std::mutex> lk(mu_);
    opens_.emplace_back(index, offset);
    return inner_.Open(index, offset);
  }
  std::vector<std::pair<int, int64_t>> takeOpens() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(opens_, {});
  }

 private:
  Source& inner_;
  std::mutex mu_;
  std::vector<std::pair<int, int64_t>> opens_;
};

struct Outcome {
  Error sent;
  Error received;
};

// One attempt: a new pipe, Send on a task of its own, Receive on this one.
// wrap may put a FaultyTransport in front of the receiver's end.
Outcome attempt(Source& src, Sink& sink, receiveState& state, SendOptions opts = {},
                std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)> wrap = nullptr,
                const Context& ctx = Context::Background()) {
  auto [s, r] = NewPipe();
  auto sent = std::async(std::launch::async, [&, s = s] { return Send(ctx, s, SessionKey(), src, opts); });
  std::shared_ptr<Transport> rt = wrap ? wrap(r) : r;
  Outcome o;
  o.received = Receive(ctx, rt, SessionKey(), sink, state, nullptr);
  o.sent = sent.get();
  return o;
}

// Source files and their digests, by manifest name.
struct Tree {
  TempDir src, dst;
  std::map<std::string, std::string> digests;

  void add(const std::string& name, size_t size, uint32_t seed) {
    std::string path = src / ("root/" + name);
    ASSERT_TRUE(size > (8u << 20) ? WriteBigFile(path, size, seed) : WriteFile(path, Pattern(size, seed)));
    digests["root/" + name] = FileSHA256(path);
  }
  // Every offered file arrived byte for byte under its final name, and
  // nothing else is in the destination.
  void check() {
    std::vector<std::string> files;
    for (const auto& p : ListTree(dst.path())) {
      if (std::filesystem::is_regular_file(testutil::FsPath(dst / p))) files.push_back(p);
    }
    std::vector<std::string> want;
    for (const auto& [name, digest] : digests) {
      want.push_back(name);
      EXPECT_EQ(FileSHA256(dst / name), digest) << name;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
  }
};

TEST(Transfer, ArrivesByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;
    int chunk;
  };
  const size_t kChunk = kDefaultChunkSize;
  const Case cases[] = {
      {"empty file", {{"empty", 0}}, 0},
      {"one byte", {{"one", 1}}, 0},
      {"exactly one chunk", {{"chunk", kChunk}}, 0},
      {"one chunk and one byte", {{"chunk1", kChunk + 1}}, 0},
      {"64 MiB", {{"big.bin", 64u << 20}}, 0},
      {"nested tree with unicode names",
       {{"a/b/c/deep.txt", 1000},
        {"a/empty", 0},
        {"Ærø/smørrebrød.txt", 70000},
        {"日本語/ファイル.dat", 300000},
        {"emoji 😀/x", 5},
#if !defined(_WIN32)
        // Two names that differ in case only: one file on Windows.
        {"zeta", 3},
#endif
        {"Zeta", 2}},
       0},
      {"chunks of one byte", {{"t/a", 7}, {"t/b/c", 0}, {"t/ü", 20}}, 1},
      {"odd chunk size", {{"x", 100000}, {"y", 99999}}, 9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (size_t i = 0; i < c.files.size(); i++) t.add(c.files[i].first, c.files[i].second, uint32_t(i));
    auto src = NewFileSource({t.src / "root"});
    ASSERT_TRUE(src) << src.error().Message();
    DirSink sink(t.dst.path(), nullptr);
    receiveState state;
    std::atomic<int64_t> lastReport{-1};
    Outcome o = attempt(**src, sink, state, {.ChunkSize = c.chunk, .Progress = [&](int, int64_t n) {
                                                lastReport = n;
                                              }});
    ASSERT_TRUE(o.received.ok()) << o.received.Message();
    ASSERT_TRUE(o.sent.ok()) << o.sent.Message();
    // Everything waits under ".part" names until Finish.
    for (const auto& p : ListTree(t.dst.path())) {
      if (std::filesystem::is_regular_file(t.dst / p)) {
        EXPECT_TRUE(p.ends_with(".part")) << p;
      }
    }
    ASSERT_TRUE(sink.Finish().ok());
    t.check();
    EXPECT_EQ(lastReport.load(), (*src)->Manifest().Files.back().Size);
  }
}

// Names one letter case apart are two files where names keep their case
// and one file on Windows: there the offer is refused before anything is
// written, and the sender hears that it was declined, rather than one file
// silently taking the other's place.
TEST(Transfer, NamesOneLetterCaseApart) {
  testutil::MemSource src({{"Zeta", ToBytes("upper")}, {"sub/x", ToBytes("x")}, {"zeta", ToBytes("lower")}});
  TempDir top;
  std::string dest = top / "dest";
  DirSink sink(dest, nullptr);
  receiveState state;
  Outcome o = attempt(src, sink, state);
#if defined(_WIN32)
  ASSERT_FALSE(o.received.ok());
  EXPECT_TRUE(o.received.As<LocalError>()) << o.received.Message();
  EXPECT_NE(o.received.Message().find("\"Zeta\" and \"zeta\" would be the same file"), std::string::npos)
      << o.received.Message();
  const CancelError* ce = o.sent.As<CancelError>();
  ASSERT_NE(ce, nullptr) << o.sent.Message();
  EXPECT_EQ(ce->Code, "declined");
  EXPECT_TRUE(ListTree(top.path()).empty());
#else
  ASSERT_TRUE(o.received.ok()) << o.received.Message();
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(testutil::ReadFile(top / "dest/Zeta"), ToBytes("upper"));
  EXPECT_EQ(testutil::ReadFile(top / "dest/zeta"), ToBytes("lower"));
#endif
}

// Several receivers of one offer at the same time.
TEST(Transfer, ParallelReceiversShareOneSource) {
  Tree t;
  t.add("a", 3 << 20, 1);
  t.add("b/c", 100000, 2);
  auto src = NewFileSource({t.src / "root"});
  ASSERT_TRUE(src);
  std::vector<std::unique_ptr<TempDir>> dests;
  std::vector<std::future<Outcome>> runs;
  for (int i = 0; i < 3; i++) {
    dests.push_back(std::make_unique<TempDir>());
    runs.push_back(std::async(std::launch::async, [&, dir = dests.back()->path()] {
      DirSink sink(dir, nullptr);
      receiveState state;
      Outcome o = attempt(**src, sink, state, {.ChunkSize = 65536});
      if (o.received.ok()) o.received = sink.Finish();
      return o;
    }));
  }
  for (int i = 0; i < 3; i++) {
    Outcome o = runs[i].get();
    EXPECT_TRUE(o.sent.ok()) << o.sent.Message();
    EXPECT_TRUE(o.received.ok()) << o.received.Message();
    for (const auto& [name, digest] : t.digests) EXPECT_EQ(FileSHA256(*dests[i] / name), digest);
  }
}

// A pipe that breaks after N messages, for every N through the manifest, the
// data and the end records; the next attempt with the same state continues.
TEST(Transfer, ResumesWhereTheBrokenAttemptStopped) {
  Tree t;
  t.add("a", 0, 1);
  t.add("b", 200000, 2);
  t.add("c", 1, 3);
  t.add("d", 150001, 4);
  const int chunk = 65536;
  auto fsrc = NewFileSource({t.src / "root"});
  ASSERT_TRUE(fsrc);
  const Manifest& m = (*fsrc)->Manifest();

  // How many messages the receiver gets and sends in a whole transfer.
  int recvTotal, sendTotal;
  {
    TempDir dst;
    DirSink sink(dst.path(), nullptr);
    receiveState state;
    std::shared_ptr<FaultyTransport> counter;
    Outcome o = attempt(**fsrc, sink, state, {.ChunkSize = chunk}, [&](std::shared_ptr<Transport> r) {
      counter = std::make_shared<FaultyTransport>(r, -1, -1);
      return counter;
    });
    ASSERT_TRUE(o.received.ok());
    recvTotal = counter->Received();
    sendTotal = counter->Sent();
  }
  // hello, one manifest fragment, then data and end records, then done.
  ASSERT_GE(recvTotal, 2 + 4 + 7);

  struct Break {
    bool onSend;
    int n;
  };
  std::vector<Break> breaks;
  for (int n = 0; n < recvTotal; n++) breaks.push_back({false, n});
  for (int n = 0; n < sendTotal; n++) breaks.push_back({true, n});
  for (Break b : breaks) {
    SCOPED_TRACE(std::string(b.onSend ? "send" : "recv") + " limit " + std::to_string(b.n));
    TempDir dst;
    int confirms = 0;
    DirSink sink(dst.path(), [&](const Manifest&) {
      confirms++;
      return Error();
    });
    RecordingSource src(**fsrc);
    receiveState state;
    Outcome first = attempt(src, sink, state, {.ChunkSize = chunk}, [&](std::shared_ptr<Transport> r) {
      return std::make_shared<FaultyTransport>(r, b.onSend ? -1 : b.n, b.onSend ? b.n : -1);
    });
    // Breaking at the closing answer still leaves a complete transfer.
    bool complete = first.received.ok();
    if (!complete) {
      EXPECT_TRUE(first.received.Is(errPipeBroken)) << first.received.Message();
      EXPECT_FALSE(first.sent.ok());
      receiveState before = state;
      src.takeOpens();
      Outcome second = attempt(src, sink, state, {.ChunkSize = chunk});
      ASSERT_TRUE(second.received.ok()) << second.received.Message();
      ASSERT_TRUE(second.sent.ok()) << second.sent.Message();
      // Each unfinished file was asked for from the byte it had reached,
      // in order, and finished files not at all.
      std::vector<std::pair<int, int64_t>> want;
      if (before.accepted) {
        for (size_t i = 0; i < m.Files.size(); i++) {
          if (!before.done[i]) want.emplace_back(int(i), before.written[i]);
        }
      } else {
        for (size_t i = 0; i < m.Files.size(); i++) want.emplace_back(int(i), 0);
      }
      EXPECT_EQ(src.takeOpens(), want);
    }
    EXPECT_EQ(confirms, 1);
    ASSERT_TRUE(sink.Finish().ok());
    for (const auto& [name, digest] : t.digests) EXPECT_EQ(FileSHA256(dst / name), digest) << name;
  }
}

TEST(Transfer, ChangedOfferOnALaterAttempt) {
  Tree t;
  t.add("a", 500000, 1);
  auto first = NewFileSource({t.src / "root"});
  ASSERT_TRUE(first);
  DirSink sink(t.dst.path(), nullptr);
  receiveState state;
  Outcome o = attempt(**first, sink, state, {.ChunkSize = 65536}, [](std::shared_ptr<Transport> r) {
    return std::make_shared<FaultyTransport>(r, 5, -1);
  });
  ASSERT_FALSE(o.received.ok());
  ASSERT_TRUE(state.accepted);
  // The sender started again: the same files make a new offer.
  auto second = NewFileSource({t.src / "root"});
  ASSERT_TRUE(second);
  o = attempt(**second, sink, state);
  EXPECT_TRUE(o.received.Is(errSenderChanged)) << o.received.Message();
  const CancelError* ce = o.sent.As<CancelError>();
  ASSERT_NE(ce, nullptr) << o.sent.Message();
  EXPECT_EQ(ce->Code, "manifest-changed");
  EXPECT_EQ(ListTree(t.dst.path()), (std::vector<std::string>{"root", "root/a.part"}));
}

// Names from a manifest are cleaned by the parser and checked again by the
// folder; nothing lands outside the destination.
TEST(Transfer, UnsafeNamesNeverReachTheDisk) {
  struct Case {
    std::vector<std::string> names;
    bool ok;
    std::vector<std::string> want;  // in the destination, after Finish
  };
  const Case cases[] = {
      {{"../escape"}, false, {}},
      {{"/etc/tolvek-test"}, false, {}},
      {{"a/../../escape"}, false, {}},
      {{"fine", "sub/../../escape"}, false, {}},
      {{"con", "a:b", "x/nul.txt"}, true, {"_con", "a_b", "x", "x/_nul.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    TempDir top;
    std::string dest = top / "dest";
    DirSink sink(dest, nullptr);
    receiveState state;
    auto [s, r] = NewPipe();
    auto recv = std::async(std::launch::async, [&, r = r] {
      return Receive(Context::Background(), r, SessionKey(), sink, state, nullptr);
    });
    auto peer = ScriptedPeer::Join(Context::Background(), s, RoleSender, SessionKey());
    ASSERT_TRUE(peer);
    Manifest m;
    m.ID = "hostile";
    for (const auto& n : c.names) m.Files.push_back({n, 1, "", 0});
    std::string enc = *m.Encode();
    Bytes body{0};
    body.insert(body.end(), enc.begin(), enc.end());
    ASSERT_TRUE((*peer)->SendRecord(Context::Background(), recManifest, body).ok());
    if (c.ok) {
      for (uint32_t i = 0; i < c.names.size(); i++) {
        auto req = (*peer)->Recv(Context::Background());
        ASSERT_TRUE(req && req->type == recRequest);
        ASSERT_TRUE((*peer)->SendPosition(Context::Background(), recData, i, 0, AsBytes("z")).ok());
        ASSERT_TRUE((*peer)->SendPosition(Context::Background(), recEnd, i, 1).ok());
        ASSERT_TRUE((*peer)->Recv(Context::Background()));  // progress
      }
      ASSERT_TRUE((*peer)->Recv(Context::Background()));  // done
      (*peer)->Close();
      ASSERT_TRUE(recv.get().ok());
      ASSERT_TRUE(sink.Finish().ok());
      EXPECT_EQ(ListTree(dest), c.want);
    } else {
      EXPECT_TRUE(recv.get().Is(ErrMalformedRecord));
      EXPECT_TRUE(ListTree(top.path()).empty());
    }
  }
}

TEST(Transfer, CancelledMidway) {
  Tree t;
  t.add("big", 32u << 20, 1);
  auto src = NewFileSource({t.src / "root"});
  ASSERT_TRUE(src);
  DirSink sink(t.dst.path(), nullptr);
  receiveState state;
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> cancelled{false};
  Outcome o = attempt(**src, sink, state, {.Progress = [&](int, int64_t n) {
                        if (n >= (4 << 20) && !cancelled.exchange(true)) ctx.Cancel();
                      }},
                      nullptr, ctx);
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(o.sent.ok());
  EXPECT_FALSE(o.received.ok());
  EXPECT_LT(state.written[0], int64_t{32} << 20);
  EXPECT_FALSE(state.done[0]);
}

}  // namespace
}  // namespace tolvek::client

namespace tolvek::client {
namespace {

// Counts the bytes that the sender hands to its transport, and keeps the
// largest amount it ever had beyond the receiver's latest report: what the
// flow-control window bounds.
class inFlightTap : public Transport {
 public:
  explicit inFlightTap(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  Result<std::optional<Bytes>> RecvUntil(const Context& ctx, Clock::time_point until) override {
    return inner_->RecvUntil(ctx, until);
  }
  Error Send(const Context& ctx, ByteView msg) override {
    int64_t sent = sent_.fetch_add(static_cast<int64_t>(msg.size())) + static_cast<int64_t>(msg.size());
    int64_t ahead = sent - reported_.load();
    int64_t prev = maxAhead_.load();
    while (ahead > prev && !maxAhead_.compare_exchange_weak(prev, ahead)) {
    }
    return inner_->Send(ctx, msg);
  }
  // The sender's progress callback: the receiver's reports of the one file.
  void reported(int64_t count) { reported_.store(count); }
  int64_t maxAhead() const { return maxAhead_.load(); }

 private:
  std::shared_ptr<Transport> inner_;
  std::atomic<int64_t> sent_{0}, reported_{0}, maxAhead_{0};
};

// Over a long path (50 ms each way) the window grows past its start with
// the bytes the path holds, up to its bound and never beyond, and the real
// receiver, which knows nothing of it, gets every byte; so it does over a
// path without delay.
TEST(Transfer, FlowWindowGrowsWithTheBytesInFlight) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool grows;
  };
  const int64_t chunk = 65536, minWindow = 2 << 20, maxWindow = 6 << 20;
  // Slack of the bound: one chunk beyond the window, the record overheads
  // and the manifest.
  const int64_t slack = chunk + 4096;
  for (Case c : {Case{"50 ms each way", std::chrono::milliseconds(50), true},
                 Case{"no delay", std::chrono::milliseconds(0), false}}) {
    SCOPED_TRACE(c.name);
    Bytes data = Pattern(20 << 20, 41);
    testutil::MemSource src({{"big", data}});
    testutil::MemSink sink;
    receiveState state;
    PipeOptions po;
    po.capacity = 1024;
    po.delay = c.delay;
    auto [s, r] = NewPipe(po);
    auto tap = std::make_shared<inFlightTap>(s);
    SendOptions opts;
    opts.ChunkSize = static_cast<int>(chunk);
    opts.Progress = [&](int, int64_t count) { tap->reported(count); };
    SendTimings timings;
    timings.minWindow = minWindow;
    timings.maxWindow = maxWindow;
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
    auto sent = std::async(std::launch::async, [&, t = tap] {
      return Send(ctx, t, SessionKey(), src, opts, timings);
    });
    Error received = Receive(ctx, r, SessionKey(), sink, state, nullptr);
    Error sendErr = sent.get();
    EXPECT_TRUE(received.ok()) << received.Message();
    EXPECT_TRUE(sendErr.ok()) << sendErr.Message();
    EXPECT_TRUE(sink.files[0] == data);
    EXPECT_LE(tap->maxAhead(), maxWindow + slack);
    if (c.grows) {
      EXPECT_GT(tap->maxAhead(), minWindow + slack);
    }
  }
}

}  // namespace
}  // namespace tolvek::client
