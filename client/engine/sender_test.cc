/*
 * Runs Send against a scripted receiver and checks the records it puts out, the reports it passes
 * on and the error it returns. A test builds an in-memory source, starts Send on its own task,
 * takes the manifest off the pipe and then plays the receiver's part record by record from the
 * test thread. The manifest has to be read before anything else, since it comes ahead of the first
 * answer to a request. Send's result is taken last, after a done record, a refusal, a cancellation
 * or a closed pipe has ended the transfer.
 */
#include "client/engine/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/testing/engine_test_util.h"
#include "client/testing/flow_run.h"
#include "client/testing/pipe_transport.h"
#include "protocol/records.h"

namespace tolvek::client {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
using testutil::MemSource;
using testutil::Pattern;
using testutil::SessionKey;

// Send on its own task against a scripted receiver.
class SendRun : public testutil::FlowRun {
 public:
  // The task keeps a reference to src but its own copies of opts and timings, so the source has to
  // outlive the run. The tests declare the source first for that reason.
  SendRun(Source& src, SendOptions opts, SendTimings timings = {}, PipeOptions pipe = {}) : FlowRun("Send") {
    start([&src, opts, timings](const Context& ctx,
                                std::shared_ptr<Transport> t) { return Send(ctx, t, SessionKey(), src, opts, timings); },
          RoleReceiver, pipe);
  }

  // The manifest fragments: (flags, bytes) each.
  std::vector<std::pair<uint8_t, Bytes>> manifestFragments() {
    // Reads until a fragment has its continuation bit clear. If receiving fails, the test is
    // marked as failed and the fragments gathered so far are returned.
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (;;) {
      auto r = peer_->Recv(Context::Background());
      if (!r) {
        ADD_FAILURE() << r.error().Message();
        return out;
      }
      EXPECT_EQ(r->type, recManifest);
      EXPECT_FALSE(r->body.empty());
      // The EXPECT lines above record a failure but do not stop the function, so this check is
      // what keeps body[0] from being read on an empty body.
      if (r->type != recManifest || r->body.empty()) return out;
      out.emplace_back(r->body[0], Bytes(r->body.begin() + 1, r->body.end()));
      // Bit 0 of the flags byte says that another fragment follows; the last fragment has it
      // clear.
      if ((r->body[0] & 1) == 0) return out;
    }
  }
  void skipManifest() { manifestFragments(); }
};

// A body that does not parse fails the test, but the caller still gets a default body to compare
// instead of dereferencing an empty result.
PositionBody pos(const ScriptedPeer::Record& r) {
  auto p = Position(r.body);
  EXPECT_TRUE(p);
  return p ? *p : PositionBody{};
}

// Tests address these files by index: 0 is empty, 1 has 5 bytes, 2 has the size given. Index 3 is
// therefore the first one out of range.
MemSource threeFiles(size_t big) {
  return MemSource({{"empty", {}}, {"five", Pattern(5, 1)}, {"big", Pattern(big, 2)}});
}

// Tries fragment sizes around the length of the encoded manifest. A chunk of exactly that length
// gives one fragment with flag 0; one byte less gives a full fragment with flag 1 and then a
// single byte with flag 0.
TEST(Send, ManifestFragments) {
  MemSource src = threeFiles(10);
  std::string enc = *src.Manifest().Encode();
  struct Case {
    int chunk;
    std::vector<uint8_t> flags;
  };
  // With a chunk of 1 each byte is its own fragment, so every fragment but the last carries the
  // continuation flag.
  std::vector<uint8_t> ones(enc.size() - 1, 1);
  ones.push_back(0);
  const Case cases[] = {
      {static_cast<int>(enc.size()), {0}},
      {static_cast<int>(enc.size()) + 100, {0}},
      {static_cast<int>(enc.size()) - 1, {1, 0}},
      {1, ones},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    SendRun run(src, {.ChunkSize = c.chunk});
    ASSERT_TRUE(run.joined());
    auto frags = run.manifestFragments();
    std::vector<uint8_t> flags;
    std::string joined;
    for (auto& [f, b] : frags) {
      flags.push_back(f);
      joined.append(AsText(b));
      EXPECT_LE(b.size(), static_cast<size_t>(c.chunk));
    }
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(joined, enc);
    // A done record between files is answered with done, and only that lets Send return without an
    // error.
    ASSERT_TRUE(run.peer().SendRecord(Context::Background(), recDone).ok());
    run.expect(recDone);
    EXPECT_TRUE(run.result().ok());
  }
}

TEST(Send, ServesRequests) {
  const int chunk = 4;
  MemSource src = threeFiles(2 * chunk + 3);
  std::vector<std::pair<int, int64_t>> progress;
  // The callback runs on the sending task while the vector belongs to the test thread, hence the
  // lock.
  std::mutex mu;
  SendRun run(src, {.ChunkSize = chunk, .Progress = [&](int i, int64_t n) {
                      std::lock_guard<std::mutex> lk(mu);
                      progress.emplace_back(i, n);
                    }});
  ASSERT_TRUE(run.joined());
  run.skipManifest();
  Context ctx = Context::Background();
  ScriptedPeer& p = run.peer();

  // An empty file: no data, just its end.
  ASSERT_TRUE(p.SendPosition(ctx, recRequest, 0, 0).ok());
  // With size 0 the sender's read loop is never entered, and the end record comes from the
  // statement after it.
  auto end = pos(run.expect(recEnd));
  EXPECT_EQ(end.index, 0u);
  EXPECT_EQ(end.value, 0u);

  // A request at the file's end: only the end record.
  ASSERT_TRUE(p.SendPosition(ctx, recRequest, 1, 5).ok());
  // An offset equal to the size is valid, because only a larger one is refused. A receiver that
  // already has the whole file can thus still ask for its end.
  end = pos(run.expect(recEnd));
  EXPECT_EQ(end.index, 1u);
  EXPECT_EQ(end.value, 5u);

  // From the middle.
  ASSERT_TRUE(p.SendPosition(ctx, recRequest, 1, 2).ok());
  // From offset 2 only 3 of the 5 bytes remain, less than the chunk of 4, so one data record
  // carries them all and the end record follows directly.
  auto d = run.expect(recData);
  auto dp = pos(d);
  EXPECT_EQ(dp.index, 1u);
  EXPECT_EQ(dp.value, 2u);
  Bytes five = Pattern(5, 1);
  EXPECT_EQ(Bytes(dp.rest.begin(), dp.rest.end()), Bytes(five.begin() + 2, five.end()));
  EXPECT_EQ(pos(run.expect(recEnd)).value, 5u);

  // Whole chunks, then the rest, in order without gaps.
  ASSERT_TRUE(p.SendPosition(ctx, recRequest, 2, 0).ok());
  Bytes got;
  // The 11 bytes split into 4, 4 and 3, at offsets 0, 4 and 8.
  for (int64_t off : {0, 4, 8}) {
    d = run.expect(recData);
    dp = pos(d);
    EXPECT_EQ(dp.index, 2u);
    EXPECT_EQ(dp.value, static_cast<uint64_t>(off));
    EXPECT_EQ(dp.rest.size(), off == 8 ? 3u : 4u);
    got.insert(got.end(), dp.rest.begin(), dp.rest.end());
  }
  EXPECT_EQ(got, Pattern(2 * chunk + 3, 2));
  EXPECT_EQ(pos(run.expect(recEnd)).value, 11u);

  // Reports are passed to the callback as they come, whatever the file.
  ASSERT_TRUE(p.SendPosition(ctx, recProgress, 2, 11).ok());
  // The count of 99 exceeds the size of file 0, which is empty. Send checks the index of a report
  // but not its count, so the callback gets the number as it came.
  ASSERT_TRUE(p.SendPosition(ctx, recProgress, 0, 99).ok());
  ASSERT_TRUE(p.SendRecord(ctx, recPing).ok());  // dropped
  ASSERT_TRUE(p.SendRecord(ctx, recDone).ok());
  run.expect(recDone);
  EXPECT_TRUE(run.result().ok());
  EXPECT_EQ(progress, (std::vector<std::pair<int, int64_t>>{{2, 11}, {0, 99}}));
}

TEST(Send, ChunkSizeZeroOrNegativeMeansDefault) {
  for (int chunk : {0, -5}) {
    // One byte more than the default chunk forces a second data record, so the size of the first
    // shows which chunk size was really used.
    MemSource src({{"f", Pattern(kDefaultChunkSize + 1, 3)}});
    SendRun run(src, {.ChunkSize = chunk});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    ASSERT_TRUE(run.peer().SendPosition(Context::Background(), recRequest, 0, 0).ok());
    EXPECT_EQ(pos(run.expect(recData)).rest.size(), static_cast<size_t>(kDefaultChunkSize));
    EXPECT_EQ(pos(run.expect(recData)).rest.size(), 1u);
    run.expect(recEnd);
  }
}

// The file's bytes are read to a 64-byte boundary (the kernel copies into an
// unaligned buffer several times slower), whatever the chunk size.
TEST(Send, ReadsFileBytesToAnAlignedBuffer) {
  // The 3005 bytes go out as one record with the default chunk, as 1000, 1000, 1000 and 5, or as
  // 39 records of 77 bytes and one of 2. The later records matter too, since the buffer is reused
  // for each.
  for (int chunk : {0, 1000, 77}) {
    SCOPED_TRACE(chunk);
    MemSource src({{"f", Pattern(3 * 1000 + 5, 4)}});
    SendRun run(src, {.ChunkSize = chunk});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    ASSERT_TRUE(run.peer().SendPosition(Context::Background(), recRequest, 0, 0).ok());
    size_t got = 0;
    // The bound keeps a sender that never ends the file from hanging the test; the smallest chunk
    // needs 40 data records and the end record.
    for (int records = 0; records < 100; records++) {
      auto r = run.peer().Recv(Context::Background());
      ASSERT_TRUE(r) << r.error().Message();
      if (r->type == recEnd) break;
      ASSERT_EQ(r->type, recData);
      got += pos(*r).rest.size();
    }
    EXPECT_EQ(got, 3005u);
    EXPECT_EQ(src.unalignedReads.load(), 0);
  }
}

// Records that end Send, sent between files; none of them earns a cancel.
TEST(Send, RefusedRecords) {
  Context ctx = Context::Background();
  using Script = std::function<Error(ScriptedPeer&)>;
  // The script copies its arguments, because it is called from the loop below, after this helper
  // has returned.
  auto position = [&](uint8_t t, uint32_t i, uint64_t v) {
    return Script([=](ScriptedPeer& p) { return p.SendPosition(ctx, t, i, v); });
  };
  // Sends the bytes as the whole plaintext, type byte included, which allows bodies of a wrong
  // length and an entirely empty record.
  auto plain = [&](Bytes b) { return Script([=](ScriptedPeer& p) { return p.SendPlain(ctx, b); }); };
  struct Case {
    const char* name;
    Script send;
    Error want;
  };
  // The limits follow from threeFiles: index 3 is one past the last file, and offset 6 one past
  // the 5 bytes of file 1. A position takes 12 bytes, so 11 are one too few. A value with its top
  // bit set would turn negative in Send's signed comparison with the size and pass it, so it has
  // to be refused before that.
  const Case cases[] = {
      {"request index past the files", position(recRequest, 3, 0), ErrMalformedRecord},
      {"request offset past the size", position(recRequest, 1, 6), ErrMalformedRecord},
      {"request of 11 bytes", plain(Bytes{recRequest, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedRecord},
      {"request value with its top bit", position(recRequest, 1, uint64_t{1} << 63), ErrMalformedRecord},
      {"progress index past the files", position(recProgress, 3, 0), ErrMalformedRecord},
      {"progress of 11 bytes", plain(Bytes{recProgress, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedRecord},
      {"type 0", plain(Bytes{0}), ErrMalformedRecord},
      {"manifest", plain(Bytes{recManifest, 0}), ErrMalformedRecord},
      {"data", position(recData, 0, 0), ErrMalformedRecord},
      {"end", position(recEnd, 0, 0), ErrMalformedRecord},
      {"type 9", plain(Bytes{9}), ErrMalformedRecord},
      {"type 10", plain(Bytes{10}), ErrMalformedRecord},
      {"type 255", plain(Bytes{255}), ErrMalformedRecord},
      {"empty plaintext", plain(Bytes{}), ErrMalformedRecord},
      {"tampered", [&](ScriptedPeer& p) { return p.SendTampered(ctx, Bytes{recDone}); }, ErrRecordAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src = threeFiles(10);
    // Each case needs a fresh run, as the refused record ends Send.
    SendRun run(src, {});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    ASSERT_TRUE(c.send(run.peer()).ok());
    Error err = run.result();
    EXPECT_TRUE(err.Is(c.want)) << err.Message();
    // Send writes a cancel record only when opening or reading a file fails; a refused record
    // makes it return directly.
    for (const auto& r : run.drain()) EXPECT_NE(r.type, recCancel);
  }
}

TEST(Send, ReceiverCancels) {
  for (const char* code : {"declined", "receiver-error", ""}) {
    MemSource src = threeFiles(10);
    SendRun run(src, {});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    ASSERT_TRUE(run.peer().SendRecord(Context::Background(), recCancel, AsBytes(code)).ok());
    Error err = run.result();
    const CancelError* ce = err.As<CancelError>();
    ASSERT_NE(ce, nullptr) << err.Message();
    // The code is the record's body, taken over unchanged, and the message is a fixed prefix
    // followed by it.
    EXPECT_EQ(ce->Code, code);
    EXPECT_EQ(err.Message(), std::string("transfer cancelled by peer: ") + code);
  }
}

TEST(Send, DuringAFile) {
  Context ctx = Context::Background();
  // At 4 bytes a chunk this makes 10,000 data records, enough to keep the file under way while the
  // second record arrives.
  const size_t size = 40000;
  struct Case {
    const char* name;
    std::function<Error(ScriptedPeer&)> send;
    bool endsSend;  // a refusal; else the file goes on to its end
  };
  const Case cases[] = {
      {"second request", [&](ScriptedPeer& p) { return p.SendPosition(ctx, recRequest, 1, 0); }, true},
      {"type 0", [&](ScriptedPeer& p) { return p.SendRecord(ctx, 0); }, true},
      {"done is answered", [&](ScriptedPeer& p) { return p.SendRecord(ctx, recDone); }, false},
      {"progress of another file", [&](ScriptedPeer& p) { return p.SendPosition(ctx, recProgress, 1, 3); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int64_t>> progress;
    MemSource src({{"a", Pattern(size, 4)}, {"b", Pattern(5, 5)}});
    SendRun run(src, {.ChunkSize = 4, .Progress = [&](int i, int64_t n) { progress.emplace_back(i, n); }});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    // The sender fills the pipe and waits for us to read, so the second
    // record reaches it while the file is still being sent.
    ASSERT_TRUE(run.peer().SendPosition(ctx, recRequest, 0, 0).ok());
    ASSERT_TRUE(c.send(run.peer()).ok());
    // Everything up to the file's end, or until Send gives up.
    std::vector<ScriptedPeer::Record> records;
    for (;;) {
      auto r = run.peer().Recv(ctx);
      // In the refusal cases this is the expected way out: Send closes the transport as it
      // returns, so no end record comes.
      if (!r) break;
      records.push_back(std::move(*r));
      if (records.back().type == recEnd) break;
    }
    // Where the file ran to its end, Send is back waiting for the next record, and closing the
    // pipe is what makes it return.
    run.peer().Close();
    Error err = run.result();
    size_t data = 0;
    bool sawDone = false, sawEnd = false;
    for (const auto& r : records) {
      EXPECT_NE(r.type, recCancel);
      // The body leaves out the type byte but still holds the 12 bytes of index and offset, which
      // are not file data.
      if (r.type == recData) data += r.body.size() - 12;
      if (r.type == recDone) sawDone = true;
      if (r.type == recEnd) sawEnd = true;
    }
    if (c.endsSend) {
      EXPECT_TRUE(err.Is(ErrMalformedRecord)) << err.Message();
      EXPECT_LT(data, size);
      EXPECT_FALSE(sawEnd);
    } else {
      // The file ran to its end; we closed the pipe afterwards.
      EXPECT_EQ(data, size);
      EXPECT_TRUE(sawEnd);
      EXPECT_EQ(sawDone, std::string(c.name) == "done is answered");
      // A done record that arrives during a file is answered but does not finish the transfer, so
      // Send carries on and ends with the error of the closed pipe.
      EXPECT_FALSE(err.ok());
    }
    if (std::string(c.name) == "progress of another file") {
      EXPECT_EQ(progress, (std::vector<std::pair<int, int64_t>>{{1, 3}}));
    }
  }
}

TEST(Send, FileFailures) {
  struct Case {
    const char* name;
    MemSource::File file;
    int wantData;  // data records before the cancel
    const char* code;
    const char* message;
  };
  // With chunks of 4, the shrunken file gives one full record; the next read finds 2 bytes and
  // then nothing, and those 2 are not sent. The failure at offset 8 comes after two full records,
  // 0 to 4 and 4 to 8.
  const Case cases[] = {
      {"cannot open", {.name = "f", .data = Pattern(10, 1), .failOpen = true}, 0, "read-error",
       "open f: permission denied"},
      {"shrank", {.name = "f", .data = Pattern(6, 1), .size = 10}, 1, "file-changed",
       "client: file is shorter than offered"},
      {"read fails", {.name = "f", .data = Pattern(10, 1), .failReadAt = 8}, 2, "file-changed",
       "read f: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src({c.file});
    SendRun run(src, {.ChunkSize = 4});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    ASSERT_TRUE(run.peer().SendPosition(Context::Background(), recRequest, 0, 0).ok());
    auto records = run.drain();
    ASSERT_EQ(records.size(), static_cast<size_t>(c.wantData + 1));
    for (int i = 0; i < c.wantData; i++) {
      EXPECT_EQ(records[i].type, recData);
      EXPECT_EQ(records[i].body.size(), 12u + 4u);
    }
    EXPECT_EQ(records.back().type, recCancel);
    EXPECT_EQ(AsText(records.back().body), c.code);
    // Send returns the local cause, while the receiver sees only the short code in the cancel
    // record.
    EXPECT_EQ(run.result().Message(), c.message);
  }
}

// A receiver that stops reporting receives less than the window plus one
// chunk beyond its last report; a report lets more through.
TEST(Send, FlowControl) {
  const size_t chunk = 1000000;
  const size_t size = 20 * chunk;
  MemSource src({{"f", Pattern(size, 6)}});
  std::atomic<int> callbacks{0};
  SendRun run(src, {.ChunkSize = static_cast<int>(chunk), .Progress = [&](int, int64_t) { callbacks++; }});
  ASSERT_TRUE(run.joined());
  run.skipManifest();
  Context ctx = Context::Background();
  ASSERT_TRUE(run.peer().SendPosition(ctx, recRequest, 0, 0).ok());

  std::atomic<int64_t> received{0};
  std::atomic<bool> ended{false};
  // Reading has to go on all the time, so that the flow-control window and not a full pipe is what
  // stops the sender. The thread ends when Recv fails, once Send has closed the transport.
  std::thread reader([&] {
    for (;;) {
      auto r = run.peer().Recv(ctx);
      if (!r) return;
      if (r->type == recData) received += static_cast<int64_t>(r->body.size() - 12);
      if (r->type == recEnd) ended = true;
    }
  });
  // Waits until the count has settled; returns it.
  auto settled = [&](int64_t atLeast) {
    // Waits up to 5 seconds for the expected bytes, then 200 ms more, so that a sender overrunning
    // its window shows up in the count.
    for (int i = 0; i < 500 && received.load() < atLeast; i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    return received.load();
  };
  // 9 chunks take it to 9,000,000, past 8 MiB: the 10th waits.
  EXPECT_EQ(settled(9000000), 9000000);
  // With 2,000,000 reported, the sender stops at 11,000,000, where 9,000,000 are outstanding; at
  // 10,000,000 it was 8,000,000, still under the window. The report does not widen the window: as
  // the first sample its own time is also the shortest, so the estimate is 2,000,000 bytes in
  // flight, and twice that is below 8 MiB.
  ASSERT_TRUE(run.peer().SendPosition(ctx, recProgress, 0, 2000000).ok());
  EXPECT_EQ(settled(11000000), 11000000);
  // A lower count than the last one changes nothing but is still reported.
  ASSERT_TRUE(run.peer().SendPosition(ctx, recProgress, 0, 1000).ok());
  EXPECT_EQ(settled(11000000), 11000000);
  // Reporting the full size puts the acknowledged count ahead of what was sent, so the remaining
  // chunks go out without a wait.
  ASSERT_TRUE(run.peer().SendPosition(ctx, recProgress, 0, size).ok());
  for (int i = 0; i < 500 && !ended.load(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(received.load(), static_cast<int64_t>(size));
  EXPECT_EQ(callbacks.load(), 3);
  ASSERT_TRUE(run.peer().SendRecord(ctx, recDone).ok());
  EXPECT_TRUE(run.result().ok());
  // The join comes after the result because the reader leaves its loop only when the transport is
  // closed.
  reader.join();
}

TEST(Send, CancellationIsPrompt) {
  struct Case {
    const char* name;
    bool inFile;  // waiting in flow control, else between files
  };
  for (Case c : {Case{"between files", false}, Case{"in flow control", true}}) {
    SCOPED_TRACE(c.name);
    // These 12 MiB exceed the starting window of 8 MiB, so without any report the sender is sure
    // to get stuck in flow control.
    MemSource src({{"f", Pattern(12 << 20, 7)}});
    SendRun run(src, {});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    Context ctx = Context::Background();
    std::atomic<int64_t> received{0};
    std::thread reader;
    if (c.inFile) {
      ASSERT_TRUE(run.peer().SendPosition(ctx, recRequest, 0, 0).ok());
      reader = std::thread([&] {
        for (;;) {
          auto r = run.peer().Recv(ctx);
          if (!r) return;
          received += static_cast<int64_t>(r->body.size());
        }
      });
      // The count includes 12 bytes of position per record, but 31 default chunks still come to
      // only 8,126,836. The loop therefore waits for the 32nd, which fills the window exactly.
      for (int i = 0; i < 500 && received.load() < kFlowWindow; i++) std::this_thread::sleep_for(10ms);
    } else {
      std::this_thread::sleep_for(50ms);
    }
    // Shows that Send is still waiting, so that its return afterwards can be put down to the
    // cancellation.
    EXPECT_FALSE(run.returned(0ms));
    run.expectCancelEndsIt();
    // The transport is closed: the peer's next call fails.
    if (reader.joinable()) {
      reader.join();
    } else {
      EXPECT_FALSE(run.peer().Recv(ctx));
    }
    EXPECT_FALSE(run.peer().SendRecord(ctx, recDone).ok());
  }
}

TEST(Send, PingsASilentReceiver) {
  MemSource src = threeFiles(10);
  SendRun run(src, {}, SendTimings{.pingInterval = 30ms});
  ASSERT_TRUE(run.joined());
  run.skipManifest();
  auto t0 = Clock::now();
  for (int i = 0; i < 3; i++) run.expect(recPing);
  // The first tick is counted from the start of Send's loop, which may precede t0, so only the two
  // intervals between the three pings are required: 2 × 30 ms.
  EXPECT_GE(Clock::now() - t0, 60ms);
  ASSERT_TRUE(run.peer().SendRecord(Context::Background(), recDone).ok());
  // Pings may still be on their way before the answer.
  for (;;) {
    auto r = run.peer().Recv(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    if (r->type == recPing) continue;
    EXPECT_EQ(r->type, recDone);
    break;
  }
  EXPECT_TRUE(run.result().ok());
}

TEST(Send, PeerLeaves) {
  {
    SCOPED_TRACE("before the handshake");
    MemSource src = threeFiles(10);
    auto [mine, theirs] = NewPipe();
    theirs->Close();
    // Send is called directly on the test thread, as the other end is already closed and nobody
    // has to play the receiver.
    Error err = Send(Context::Background(), mine, SessionKey(), src, {});
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(err.Message().rfind("handshake: ", 0), 0u) << err.Message();
  }
  {
    SCOPED_TRACE("between files");
    MemSource src = threeFiles(10);
    SendRun run(src, {});
    ASSERT_TRUE(run.joined());
    run.skipManifest();
    run.peer().Close();
    // The channel's error comes back from the wait between files in a form that can still be
    // recognised as the closed pipe.
    EXPECT_TRUE(run.result().Is(errPipeClosed));
  }
}

}  // namespace
}  // namespace tolvek::client
