/*
 * Runs Receive on a task of its own against a scripted sender and checks what comes out on each
 * side: the records the sender sees, and the error, resume state and sink contents left behind. A
 * test builds a sink and a receiveState, starts a ReceiveRun over them, plays the sender's part
 * record by record and then takes the result. The sink and the state are shared with the running
 * task, so they are declared before the run and outlive it. Tests of resuming pass the same pair
 * to several runs in a row.
 */
#include "client/engine/receiver.h"

#include <gtest/gtest.h>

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
using testutil::ListTree;
using testutil::MemSink;
using testutil::Pattern;
using testutil::SessionKey;
using testutil::TempDir;

// Receive on its own task against a scripted sender.
class ReceiveRun : public testutil::FlowRun {
 public:
  // The sink and the state are captured by reference and must outlive this object; the timings are
  // copied. A wrap function, if given, can put another transport around the receiver's one, as the
  // test of the unsent final report does to make a send fail.
  ReceiveRun(Sink& sink, receiveState& state, ReceiveTimings timings = {},
             std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)> wrap = nullptr)
      : FlowRun("Receive") {
    start(
        [this, &sink, &state, timings](const Context& ctx, std::shared_ptr<Transport> t) {
          return Receive(
              ctx, t, SessionKey(), sink, state, [this](int i, int64_t n) { progress.emplace_back(i, n); },
              timings);
        },
        RoleSender, {}, std::move(wrap));
  }
  // The progress callback writes through this object, and the base class is destroyed after the
  // members of this one. Stopping here ends Receive while the vector still exists.
  ~ReceiveRun() { stop(); }  // before progress goes

  // The encoded manifest in fragments of at most `fragment` bytes.
  Error sendManifest(ByteView enc, size_t fragment = 1 << 20) {
    // The loop body runs before the size is tested, so an empty manifest still goes out as one
    // fragment with the last-fragment flag. Otherwise the receiver would wait for a fragment that
    // never comes.
    size_t off = 0;
    do {
      size_t n = std::min(fragment, enc.size() - off);
      Bytes body;
      // The flags byte is 1 while more fragments follow and 0 on the last one; recvManifest stops
      // gathering when the low bit is clear.
      body.push_back(off + n < enc.size() ? 1 : 0);
      body.insert(body.end(), enc.begin() + off, enc.begin() + off + n);
      if (Error err = peer_->SendRecord(ctx(), recManifest, body); !err.ok()) return err;
      off += n;
    } while (off < enc.size());
    return Error();
  }
  // The encoded text is a temporary that lives until the whole call has returned, so the view into
  // it holds while the fragments are copied out.
  Error sendManifest(const Manifest& m) { return sendManifest(AsBytes(*m.Encode())); }

  // Joins, offers m and expects the receiver's first request, for file
  // index from offset; wrap it in ASSERT_NO_FATAL_FAILURE.
  void offer(const Manifest& m, uint32_t index, uint64_t offset) {
    // A failed ASSERT leaves just this function, so the caller needs the wrapper to stop as well.
    ASSERT_TRUE(joined());
    ASSERT_TRUE(sendManifest(m).ok());
    expectPosition(recRequest, index, offset);
  }

  // The next record must be a position record of this type, index and
  // value.
  void expectPosition(uint8_t type, uint32_t index, uint64_t value) {
    auto r = expect(type);
    auto p = Position(r.body);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->index, index);
    EXPECT_EQ(p->value, value);
  }

  // The cancel code among the drained records, "" when there was none.
  std::string cancelCode() {
    // The prefix keeps a cancel record without a code apart from no cancel record at all.
    std::string code;
    for (const auto& r : drain()) {
      if (r.type == recCancel) code = "cancel:" + std::string(AsText(r.body));
    }
    return code;
  }

  static Context ctx() { return Context::Background(); }

  // Receive's task appends to this without a lock, hence the wait for its return.
  std::vector<std::pair<int, int64_t>> progress;  // read once Receive has returned
};

// Two files make Receive take both of its paths at a file's end: the final report of a is held
// back until b is requested, and that of b is sent at once.
Manifest twoFiles() {
  Manifest m;
  m.ID = "offer";
  m.Files = {{"a", 10, "", 0}, {"b", 3, "", 0}};
  return m;
}

const Bytes kA = Pattern(10, 1);
// The result is a view and owns nothing, so b must outlive it.
ByteView slice(const Bytes& b, size_t from, size_t n) { return ByteView(b).subspan(from, n); }

using Script = std::function<Error(ScriptedPeer&)>;
Context bg() { return Context::Background(); }
// The bytes are copied because a script runs later than it is built: a temporary such as
// Pattern(11, 1) in a case table is gone by then.
Script data(uint32_t i, uint64_t off, ByteView d) {
  Bytes copy(d.begin(), d.end());
  return [=](ScriptedPeer& p) { return p.SendPosition(bg(), recData, i, off, copy); };
}
Script pos(uint8_t t, uint32_t i, uint64_t v, Bytes rest = {}) {
  return [=](ScriptedPeer& p) { return p.SendPosition(bg(), t, i, v, rest); };
}
// Sends b as the whole plaintext, type byte included, which allows records that the other helpers
// cannot form, such as one with a body too short for a position.
Script plain(Bytes b) {
  return [=](ScriptedPeer& p) { return p.SendPlain(bg(), b); };
}
// Stops at the first step that fails and returns its error, so later steps are not sent.
Script seq(std::vector<Script> steps) {
  return [=](ScriptedPeer& p) {
    for (const auto& s : steps) {
      if (Error err = s(p); !err.ok()) return err;
    }
    return Error();
  };
}

// What the sender may send while the first file (10 bytes) is being
// received, and how the attempt ends.
TEST(Receive, DuringAFile) {
  struct Case {
    const char* name;
    Script script;
    Error want;              // identity; success when empty
    const char* cancelCode;  // the receiver's cancel record, or nullptr
    const char* peerCode;    // for a CancelError: its code
  };
  // Fills the want field of the cancel cases, where it is not compared: those are checked through
  // peerCode.
  const Error ok;
  // The data cases each break one condition of the recData branch. With 8 of 10 bytes written, 3
  // more exceed the 2 that remain; a value of 2^63 turns negative as int64_t and so differs from
  // the 0 bytes written. When the sender leaves, Receive still tries to send its cancel record,
  // but the pipe is closed and nothing arrives.
  const Case cases[] = {
      {"data of another file", data(1, 0, AsBytes("x")), ErrMalformedRecord, "receiver-error", nullptr},
      {"data at a gap", data(0, 1, AsBytes("x")), ErrMalformedRecord, "receiver-error", nullptr},
      {"data repeated", seq({data(0, 0, slice(kA, 0, 4)), data(0, 0, slice(kA, 0, 4))}), ErrMalformedRecord,
       "receiver-error", nullptr},
      {"data without bytes", data(0, 0, {}), ErrMalformedRecord, "receiver-error", nullptr},
      {"data past the size", data(0, 0, Pattern(11, 1)), ErrMalformedRecord, "receiver-error", nullptr},
      {"data past the size later", seq({data(0, 0, slice(kA, 0, 8)), data(0, 8, Pattern(3, 1))}),
       ErrMalformedRecord, "receiver-error", nullptr},
      {"data value with its top bit", data(0, uint64_t{1} << 63, AsBytes("x")), ErrMalformedRecord,
       "receiver-error", nullptr},
      {"data of 11 bytes", plain(Bytes{recData, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedRecord,
       "receiver-error", nullptr},
      {"end before the data", seq({data(0, 0, slice(kA, 0, 5)), pos(recEnd, 0, 10)}), ErrMalformedRecord,
       "receiver-error", nullptr},
      {"end with another size", seq({data(0, 0, kA), pos(recEnd, 0, 11)}), ErrMalformedRecord,
       "receiver-error", nullptr},
      {"end of another file", seq({data(0, 0, kA), pos(recEnd, 1, 10)}), ErrMalformedRecord,
       "receiver-error", nullptr},
      {"end of 11 bytes", seq({data(0, 0, kA), plain(Bytes{recEnd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10})}),
       ErrMalformedRecord, "receiver-error", nullptr},
      {"request", pos(recRequest, 0, 0), ErrMalformedRecord, "receiver-error", nullptr},
      {"progress", pos(recProgress, 0, 0), ErrMalformedRecord, "receiver-error", nullptr},
      {"done", plain(Bytes{recDone}), ErrMalformedRecord, "receiver-error", nullptr},
      {"manifest", plain(Bytes{recManifest, 0, '{', '}'}), ErrMalformedRecord, "receiver-error", nullptr},
      {"type 0", plain(Bytes{0}), ErrMalformedRecord, "receiver-error", nullptr},
      {"type 11", plain(Bytes{11}), ErrMalformedRecord, "receiver-error", nullptr},
      {"type 255", plain(Bytes{255, 1, 2}), ErrMalformedRecord, "receiver-error", nullptr},
      {"empty plaintext", plain(Bytes{}), ErrMalformedRecord, "receiver-error", nullptr},
      {"tampered", [](ScriptedPeer& p) { return p.SendTampered(bg(), Bytes{recPing}); }, ErrRecordAuth,
       "receiver-error", nullptr},
      {"unsealed", [](ScriptedPeer& p) { return p.SendRaw(bg(), Bytes{recPing}); }, ErrRecordAuth,
       "receiver-error", nullptr},
      {"sender cancels", plain(ToBytes("\x07read-error")), ok, nullptr, "read-error"},
      {"sender cancels without a code", plain(Bytes{recCancel}), ok, nullptr, ""},
      {"sender cancels after data", seq({data(0, 0, slice(kA, 0, 3)), plain(ToBytes("\x07" "file-changed"))}),
       ok, nullptr, "file-changed"},
      {"sender leaves", [](ScriptedPeer& p) { p.Close(); return Error(); }, errPipeClosed, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A sink on a real directory shows what is left on disk. Receive opens b ahead as soon as the
    // request for a has left, so finding a.part alone at the end also means that the unused writer
    // for b left no file.
    DirSink sink(dir.path(), nullptr);
    receiveState state;
    ReceiveRun run(sink, state);
    ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 0, 0));
    ASSERT_TRUE(c.script(run.peer()).ok());
    std::string code = run.cancelCode();
    Error err = run.result();
    ASSERT_FALSE(err.ok());
    // The pointer, not the text behind it, selects the branch. Receive answers a cancel from the
    // sender with no cancel of its own, which is why these cases have a null cancelCode.
    if (c.peerCode) {
      const CancelError* ce = err.As<CancelError>();
      ASSERT_NE(ce, nullptr) << err.Message();
      EXPECT_EQ(ce->Code, c.peerCode);
      EXPECT_EQ(err.Message(), std::string("transfer cancelled by peer: ") + c.peerCode);
    } else {
      EXPECT_TRUE(err.Is(c.want)) << err.Message();
      EXPECT_EQ(err.As<CancelError>(), nullptr);
    }
    EXPECT_EQ(code, c.cancelCode ? std::string("cancel:") + c.cancelCode : "");
    // No script here delivers a matching end record, and done is set nowhere else.
    EXPECT_FALSE(state.done[0]);
    // Nothing has its final name.
    EXPECT_EQ(ListTree(dir.path()), std::vector<std::string>{"a.part"});
  }
}

// The type alone decides that a record is passed over, so the two body bytes sent with each are
// never looked at.
TEST(Receive, PassedOverDuringAFile) {
  MemSink sink;
  receiveState state;
  ReceiveRun run(sink, state);
  ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 0, 0));
  for (uint8_t t : {recPing, uint8_t{9}, uint8_t{10}}) ASSERT_TRUE(run.peer().SendRecord(bg(), t, AsBytes("zz")).ok());
  ASSERT_TRUE(data(0, 0, kA)(run.peer()).ok());
  // Extra bytes behind an end record's position are ignored.
  ASSERT_TRUE(pos(recEnd, 0, 10, Bytes{1, 2, 3})(run.peer()).ok());
  // The report for a was held back at its end record and leaves with the request for b, in this
  // order.
  run.expectPosition(recProgress, 0, 10);
  run.expectPosition(recRequest, 1, 0);
  ASSERT_TRUE(data(1, 0, AsBytes("xyz"))(run.peer()).ok());
  ASSERT_TRUE(pos(recEnd, 1, 3)(run.peer()).ok());
  // No request follows the last file, so its report goes out by itself, before the done record.
  run.expectPosition(recProgress, 1, 3);
  run.expect(recDone);
  ASSERT_TRUE(run.peer().SendRecord(bg(), recDone).ok());
  ASSERT_TRUE(run.result().ok());
  EXPECT_EQ(sink.files[0], kA);
  EXPECT_EQ(sink.files[1], ToBytes("xyz"));
  EXPECT_EQ(state.done, (std::vector<bool>{true, true}));
  EXPECT_EQ(state.written, (std::vector<int64_t>{10, 3}));
}

// What the sender may send before the manifest is complete. Nothing is sent
// back in any of these cases.
TEST(Receive, GatheringTheManifest) {
  std::string enc = *twoFiles().Encode();
  // The low bit of flags is the one that counts: 0xff announces another fragment and 0xfe is the
  // last.
  auto frag = [](uint8_t flags, std::string_view s) {
    Bytes b{recManifest, flags};
    b.insert(b.end(), s.begin(), s.end());
    return plain(b);
  };
  // The cut falls inside the JSON text, so neither half parses alone; parsing has to wait for the
  // joined bytes.
  std::string head = enc.substr(0, 5), tail = enc.substr(5);
  struct Case {
    const char* name;
    Script script;
    bool ok;
  };
  // Gathering is stricter than receiving a file: a ping is passed over, but types 9 and 10 are
  // refused, and a cancel counts as malformed instead of becoming a CancelError. A record without
  // its flags byte fails the empty-body test, which comes before body[0] is read.
  const Case cases[] = {
      {"one fragment", frag(0, enc), true},
      {"fragments with a ping between", seq({frag(1, head), plain(Bytes{recPing}), frag(0, tail)}), true},
      {"other flag bits ignored", seq({frag(0xff, head), frag(0xfe, tail)}), true},
      {"empty fragments", seq({frag(1, ""), frag(1, head), frag(1, ""), frag(0, tail)}), true},
      {"data first", pos(recData, 0, 0, Bytes{1}), false},
      {"type 9 between fragments", seq({frag(1, head), plain(Bytes{9}), frag(0, tail)}), false},
      {"type 10", plain(Bytes{10}), false},
      {"cancel", plain(ToBytes("\x07read-error")), false},
      {"fragment without its flags byte", plain(Bytes{recManifest}), false},
      {"not a manifest", frag(0, "{\"v\":1}"), false},
      {"not JSON", frag(0, "{"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSink sink;
    receiveState state;
    ReceiveRun run(sink, state);
    ASSERT_TRUE(run.joined());
    // A refusing receiver may close before the whole script is sent.
    Error sent = c.script(run.peer());
    if (c.ok) {
      ASSERT_TRUE(sent.ok()) << sent.Message();
      run.expectPosition(recRequest, 0, 0);
      // The request leaves after Accept has returned and the state is filled in, so having
      // received it these values can be checked while Receive is still running.
      EXPECT_EQ(sink.accepts, 1);
      EXPECT_TRUE(state.accepted);
      // The hash covers the joined fragment bytes without flags bytes or pings, so how the
      // manifest was cut up does not matter when a later attempt compares it.
      EXPECT_EQ(state.manifestHash, SHA256(AsBytes(enc)));
      run.peer().Close();
      EXPECT_TRUE(run.result().Is(errPipeClosed));
      continue;
    }
    // Receive returns straight away when gathering fails, without the cancel record that it sends
    // for later failures.
    EXPECT_TRUE(run.drain().empty());
    Error err = run.result();
    EXPECT_TRUE(err.Is(ErrMalformedRecord)) << err.Message();
    EXPECT_EQ(sink.accepts, 0);
    EXPECT_FALSE(state.accepted);
  }
}

// The gathered bytes plus the next fragment's body, flags byte included, may
// reach 16 MiB but not pass it: a manifest of 16777215 bytes is the largest.
TEST(Receive, LargestManifest) {
  std::string enc = *twoFiles().Encode();
  for (size_t total : {kMaxManifestSize - 1, kMaxManifestSize}) {
    SCOPED_TRACE(total);
    std::string padded = enc + std::string(total - enc.size(), ' ');  // white space may follow
    MemSink sink;
    receiveState state;
    ReceiveRun run(sink, state);
    ASSERT_TRUE(run.joined());
    // Fragments of 1048583 bytes give 15 full ones, 15728745 bytes, and a rest. For 16777215 bytes
    // the last body is 1048470 plus its flags byte, and the sum is exactly 16777216, which passes;
    // one byte more is refused. The refusal comes at the last fragment, so the sends succeed in
    // both rounds.
    ASSERT_TRUE(run.sendManifest(AsBytes(padded), (1 << 20) + 7).ok());
    if (total < kMaxManifestSize) {
      run.expectPosition(recRequest, 0, 0);
      run.peer().Close();
      EXPECT_TRUE(run.result().Is(errPipeClosed));
    } else {
      EXPECT_TRUE(run.result().Is(ErrMalformedRecord));
    }
  }
}

TEST(Receive, SinkFailures) {
  struct Case {
    const char* name;
    // Names the error field of the sink that the case sets, so one loop body serves all four
    // failures.
    Error MemSink::*which;
    const char* cancelCode;
  };
  const Case cases[] = {
      {"accept", &MemSink::acceptErr, "declined"},
      {"open", &MemSink::openErr, "receiver-error"},
      {"write", &MemSink::writeErr, "receiver-error"},
      {"close", &MemSink::closeErr, "receiver-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSink sink;
    Error failure = Error::New(std::string("disk says no to ") + c.name);
    sink.*c.which = failure;
    receiveState state;
    ReceiveRun run(sink, state);
    ASSERT_TRUE(run.joined());
    ASSERT_TRUE(run.sendManifest(twoFiles()).ok());
    // A file that cannot be opened is not asked for.
    if (c.which != &MemSink::acceptErr && c.which != &MemSink::openErr) {
      run.expectPosition(recRequest, 0, 0);
      {
        // The receiver may already have given up: these sends may fail.
        (void)data(0, 0, kA)(run.peer());
        (void)pos(recEnd, 0, 10)(run.peer());
      }
    }
    std::string code;
    // Other records may come before the cancel. In the close case the end record has already
    // matched, so the held progress report for a is sent ahead of it.
    for (const auto& r : run.drain()) {
      if (r.type == recCancel) code = AsText(r.body);
    }
    Error err = run.result();
    EXPECT_NE(err.As<LocalError>(), nullptr) << err.Message();
    // The LocalError wrapper must keep both the identity and the text of the sink's own error.
    EXPECT_TRUE(err.Is(failure));
    EXPECT_EQ(err.Message(), failure.Message());
    EXPECT_EQ(code, c.cancelCode);
    // After a refusal the done vector has not been sized yet, so there is nothing in it to
    // compare. In the close case the end record had set done to true and fileReceiver::run took it
    // back.
    if (c.which == &MemSink::acceptErr) {
      EXPECT_FALSE(state.accepted);
    } else {
      // Whatever went wrong, a file whose writer did not close is not done.
      EXPECT_EQ(state.done, (std::vector<bool>{false, false}));
    }
  }
}

TEST(Receive, AcceptIsAskedAgainAfterARefusal) {
  MemSink sink;
  sink.acceptErr = Error::New("no");
  receiveState state;
  {
    ReceiveRun run(sink, state);
    ASSERT_TRUE(run.joined());
    ASSERT_TRUE(run.sendManifest(twoFiles()).ok());
    // Taking the result first means that Receive has returned before acceptErr is changed below.
    EXPECT_FALSE(run.result().ok());
  }
  sink.acceptErr = Error();
  ReceiveRun run(sink, state);
  ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 0, 0));
  // The refusal left state.accepted false, so the second attempt asks the sink again although the
  // manifest is the same.
  EXPECT_EQ(sink.accepts, 2);
  run.peer().Close();
  EXPECT_FALSE(run.result().ok());
}

TEST(Receive, LaterAttemptChecksTheManifest) {
  MemSink sink;
  receiveState state;
  {
    ReceiveRun run(sink, state);
    ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 0, 0));
    ASSERT_TRUE(data(0, 0, slice(kA, 0, 4))(run.peer()).ok());
    // The value 10 matches the file's size, but 4 bytes are written, so the record is refused. The
    // 4 bytes stay counted in the state, and the next attempt starts from there.
    ASSERT_TRUE(pos(recEnd, 0, 10)(run.peer()).ok());  // early: ends the attempt
    EXPECT_TRUE(run.result().Is(ErrMalformedRecord));
  }
  EXPECT_EQ(state.written, (std::vector<int64_t>{4, 0}));
  {
    SCOPED_TRACE("the same bytes: resume from byte 4 without asking again");
    ReceiveRun run(sink, state);
    ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 0, 4));
    ASSERT_TRUE(data(0, 4, slice(kA, 4, 6))(run.peer()).ok());
    ASSERT_TRUE(pos(recEnd, 0, 10)(run.peer()).ok());
    run.expectPosition(recProgress, 0, 10);
    run.expectPosition(recRequest, 1, 0);
    run.peer().Close();
    EXPECT_FALSE(run.result().ok());
    EXPECT_EQ(sink.accepts, 1);
    // Bytes 0 to 3 came in the first attempt and 4 to 9 in this one.
    EXPECT_EQ(sink.files[0], kA);
  }
  {
    SCOPED_TRACE("a finished file is not asked for again");
    ReceiveRun run(sink, state);
    // The done flag of a was set in the attempt before, so the first request is for b.
    ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 1, 0));
    run.peer().Close();
    EXPECT_FALSE(run.result().ok());
  }
  {
    SCOPED_TRACE("another manifest");
    Manifest changed = twoFiles();
    // Any change to the manifest bytes changes the digest, even for a file that has not been
    // started.
    changed.Files[1].Size = 4;
    ReceiveRun run(sink, state);
    ASSERT_TRUE(run.joined());
    ASSERT_TRUE(run.sendManifest(changed).ok());
    auto r = run.expect(recCancel);
    EXPECT_EQ(AsText(r.body), "manifest-changed");
    Error err = run.result();
    EXPECT_TRUE(err.Is(errSenderChanged));
    EXPECT_EQ(err.Message(), "client: sender now offers different files");
    EXPECT_EQ(sink.accepts, 1);
  }
}

TEST(Receive, EmptyFileAndProgressPacing) {
  Manifest m;
  m.ID = "offer";
  // Five full report steps and a rest of 100 bytes, so the last count can come only from the end
  // record.
  const int64_t big = 5 * kProgressBytes + 100;
  m.Files = {{"empty", 0, "", 0}, {"big", big, "", 0}};
  MemSink sink;
  receiveState state;
  // An hour between timed reports leaves the byte count as the one trigger, which makes the list
  // of reports exact.
  ReceiveRun run(sink, state, ReceiveTimings{.progressInterval = std::chrono::hours(1)});
  ASSERT_TRUE(run.joined());
  ASSERT_TRUE(run.sendManifest(m).ok());
  run.expectPosition(recRequest, 0, 0);
  // An empty file is requested like any other and ends without a data record: 0 bytes written
  // already equal its size.
  ASSERT_TRUE(pos(recEnd, 0, 0)(run.peer()).ok());
  run.expectPosition(recProgress, 0, 0);
  run.expectPosition(recRequest, 1, 0);
  // The receiver reports while we send: read its reports on another task.
  std::vector<uint64_t> reports;
  std::thread reader([&] {
    for (;;) {
      auto r = run.peer().Recv(bg());
      if (!r || r->type != recProgress) return;
      reports.push_back(Position(r->body)->value);
    }
  });
  Bytes content = Pattern(static_cast<size_t>(big), 3);
  // Sixteen records of 65536 bytes make exactly 1 MiB, so each report falls on a whole multiple:
  // the 16th record brings written to 1048576, the 32nd to 2097152, and so on.
  for (size_t off = 0; off < content.size(); off += 65536) {
    size_t n = std::min<size_t>(65536, content.size() - off);
    ASSERT_TRUE(data(1, off, slice(content, off, n))(run.peer()).ok());
  }
  ASSERT_TRUE(pos(recEnd, 1, big)(run.peer()).ok());
  // The join also has to come before reports is read, since the other thread fills it.
  reader.join();  // ends at the done record
  ASSERT_TRUE(run.peer().SendRecord(bg(), recDone).ok());
  ASSERT_TRUE(run.result().ok());
  const uint64_t MiB = kProgressBytes;
  EXPECT_EQ(reports, (std::vector<uint64_t>{MiB, 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 5 * MiB + 100}));
  // The callback sees the same counts as the sender.
  std::vector<std::pair<int, int64_t>> want = {{0, 0}};
  // The callback for the empty file is called at its end record, although the report to the sender
  // waits for the next request.
  for (uint64_t r : reports) want.emplace_back(1, static_cast<int64_t>(r));
  EXPECT_EQ(run.progress, want);
  EXPECT_EQ(sink.files[0], Bytes{});
  EXPECT_EQ(sink.files[1], content);
}

TEST(Receive, ProgressByTime) {
  MemSink sink;
  receiveState state;
  // With an interval of 0 the elapsed time always reaches it, so each data record is followed by a
  // report, far below the 1 MiB step.
  ReceiveRun run(sink, state, ReceiveTimings{.progressInterval = 0ms});
  ASSERT_NO_FATAL_FAILURE(run.offer(twoFiles(), 0, 0));
  // Pieces of 3, 3 and 4 bytes give the counts 3, 6 and 10.
  for (uint64_t off : {0, 3, 6}) {
    ASSERT_TRUE(data(0, off, slice(kA, off, off == 6 ? 4 : 3))(run.peer()).ok());
    run.expectPosition(recProgress, 0, off == 6 ? 10 : off + 3);
  }
  ASSERT_TRUE(pos(recEnd, 0, 10)(run.peer()).ok());
  // The end record reports 10 once more: the final report is sent even when the count has not
  // moved since the last one.
  run.expectPosition(recProgress, 0, 10);
}

TEST(Receive, FinalReportCannotBeSent) {
  Manifest m;
  m.ID = "offer";
  // With a single file the final report is not held back, so its failed send is returned from the
  // file's own receive loop.
  m.Files = {{"empty", 0, "", 0}};
  MemSink sink;
  receiveState state;
  // Hello and request go out; the final report does not.
  ReceiveRun run(sink, state, {}, [](std::shared_ptr<Transport> t) {
    return std::make_shared<FaultyTransport>(t, -1, 2);
  });
  ASSERT_TRUE(run.joined());
  ASSERT_TRUE(run.sendManifest(m).ok());
  run.expectPosition(recRequest, 0, 0);
  ASSERT_TRUE(pos(recEnd, 0, 0)(run.peer()).ok());
  Error err = run.result();
  EXPECT_TRUE(err.Is(errPipeBroken)) << err.Message();
  // The file is marked done before its report is sent, and just a failed close takes that back. A
  // later attempt therefore does not fetch it again because a report was lost.
  EXPECT_EQ(state.done, std::vector<bool>{true});
}

TEST(Receive, ClosingWait) {
  Manifest m;
  m.ID = "offer";
  m.Files = {{"empty", 0, "", 0}};
  struct Case {
    const char* name;
    bool answer;
    bool cancel;
  };
  for (Case c : {Case{"answered", true, false}, Case{"never answered", false, false},
                 Case{"cancelled while waiting", false, true}}) {
    SCOPED_TRACE(c.name);
    MemSink sink;
    receiveState state;
    // Cancellation is tested with the real wait of 5 seconds.
    ReceiveTimings timings;
    // The cancelled case keeps the long wait so that a return within a second can only come from
    // the cancellation.
    if (!c.cancel) timings.closingWait = 300ms;
    ReceiveRun run(sink, state, timings);
    ASSERT_TRUE(run.joined());
    ASSERT_TRUE(run.sendManifest(m).ok());
    run.expectPosition(recRequest, 0, 0);
    ASSERT_TRUE(pos(recEnd, 0, 0)(run.peer()).ok());
    run.expectPosition(recProgress, 0, 0);
    run.expect(recDone);
    auto t0 = Clock::now();
    if (c.answer) {
      ASSERT_TRUE(run.peer().SendRecord(bg(), recDone).ok());
    }
    if (c.cancel) {
      // Shows that Receive is still in its closing wait when the cancellation comes.
      EXPECT_FALSE(run.returned(100ms));
      run.cancel();
    }
    // Every file is done by now, so a timeout or a cancellation just ends the wait and the attempt
    // still succeeds.
    EXPECT_TRUE(run.result().ok());
    auto took = Clock::now() - t0;
    if (c.answer || c.cancel) {
      EXPECT_LT(took, 1s);
    } else {
      // The wait began a moment before our clock started.
      EXPECT_GE(took, 250ms);
    }
    EXPECT_TRUE(run.drain().empty());  // the transport is closed
  }
}

TEST(Receive, CancellationIsPromptAndSendsNothing) {
  struct Case {
    const char* name;
    bool inFile;
  };
  for (Case c : {Case{"waiting for the manifest", false}, Case{"waiting for data", true}}) {
    SCOPED_TRACE(c.name);
    MemSink sink;
    receiveState state;
    ReceiveRun run(sink, state);
    ASSERT_TRUE(run.joined());
    if (c.inFile) {
      ASSERT_TRUE(run.sendManifest(twoFiles()).ok());
      run.expectPosition(recRequest, 0, 0);
      ASSERT_TRUE(data(0, 0, slice(kA, 0, 2))(run.peer()).ok());
    }
    // Receive must still be waiting here; the pause also gives it time to take in the two bytes
    // that are counted at the end.
    EXPECT_FALSE(run.returned(50ms));
    run.expectCancelEndsIt();
    // Receive sends no cancel record once its context is done, unlike after its other failures
    // within a file.
    EXPECT_TRUE(run.drain().empty());  // no "receiver-error", and the pipe is closed
    if (c.inFile) {
      // Bytes written before the cancellation stay counted, so a later attempt would ask from byte
      // 2.
      EXPECT_EQ(state.written[0], 2);
    }
  }
}

}  // namespace
}  // namespace tolvek::client
