// Bad input and misbehaving clients against the real server: each one ends
// only its own connection or pair, and everyone else is served as before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

std::string numbered(size_t size, uint32_t index) {
  std::string s(size, '\0');
  uint32_t x = index * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  if (size >= 4) std::memcpy(s.data(), &index, 4);
  return s;
}

// A WebSocket client written out by hand, to send what a library would not:
// a message cut off in the middle.
class RawWs {
 public:
  explicit RawWs(const std::string& base) {
    auto colon = base.rfind(':');
    int port = std::stoi(base.substr(colon + 1));
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawWs() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The upgrade request, and with it in the same write `early` (frames a
  // client sends before it has seen the answer).
  bool Upgrade(std::string_view path, const std::string& early = "") {
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(req + early)) return false;
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) got.push_back(c);
    return got.rfind("HTTP/1.1 101", 0) == 0;
  }

  // The start of a masked frame: header and the first `sendBytes` bytes of
  // a payload of `total` bytes.
  bool Frame(uint8_t opcode, const std::string& payload, size_t sendBytes, bool fin = true) {
    return sendAll(FrameBytes(opcode, payload, sendBytes, fin));
  }
  static std::string FrameBytes(uint8_t opcode, const std::string& payload, size_t sendBytes, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>(uint64_t(n) >> (8 * i)));
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < sendBytes; i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
  }

  // True when the server closes the TCP connection (after any frames)
  // within the receive time-out.
  bool ReadUntilClosed() {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Reads one server frame's payload; its first byte (FIN and opcode) goes
  // to `head`.
  std::string ReadFrame(uint8_t* head = nullptr) {
    uint8_t h[2];
    if (!recvAll(h, 2)) return "";
    if (head) *head = h[0];
    uint64_t n = h[1] & 0x7f;
    if (n == 126) {
      uint8_t e[2];
      recvAll(e, 2);
      n = (uint64_t(e[0]) << 8) | e[1];
    } else if (n == 127) {
      uint8_t e[8];
      recvAll(e, 8);
      n = 0;
      for (uint8_t b : e) n = (n << 8) | b;
    }
    std::string s(n, '\0');
    recvAll(reinterpret_cast<uint8_t*>(s.data()), n);
    return s;
  }

  bool ok() const { return ok_; }

 private:
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool recvAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class RobustTest : public ServerFixture {
 protected:

  struct Pair {
    ShareInfo share;
    Joined receiver;
    std::unique_ptr<WsClient> s, r;
  };
  ControlMessage relayHello(const Pair& p, bool sender) {
    return sender ? RelaySenderHello(p.share, p.receiver.reply.Peer) : RelayReceiverHello(p.share, p.receiver.reply);
  }
  // A share with one receiver, and optionally its relay pair.
  void makePair(Pair& p, bool open = true) {
    auto sr = CreateShareWithReceiver(base(), base(), 2);
    ASSERT_TRUE(sr) << sr.error().Message();
    p.share = sr->share;
    p.receiver = std::move(sr->receiver);
    if (!open) return;
    auto legs = OpenRelayPair(base(), relayHello(p, true), base(), relayHello(p, false));
    ASSERT_TRUE(legs) << legs.error().Message();
    p.s = std::move(legs->sender);
    p.r = std::move(legs->receiver);
  }
  // Moves `count` messages of `size` bytes from a to b and checks them.
  void transfer(WsClient& a, WsClient& b, int count, size_t size, uint32_t seed) {
    std::thread writer([&] {
      for (int i = 0; i < count; i++) {
        if (!a.SendBinary(numbered(size, seed + i)).ok()) return;
      }
    });
    for (int i = 0; i < count; i++) {
      auto got = b.Read(10s);
      ASSERT_TRUE(got) << got.error().Message() << " at " << i;
      ASSERT_TRUE(got->data == numbered(size, seed + i)) << "message " << i;
    }
    writer.join();
  }
  void stillServing() {
    auto h = Http(base(), "GET", "/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(makePair(p));
    transfer(*p.s, *p.r, 4, 262173, 99);
  }
};

TEST_F(RobustTest, FirstFramesInTheUpgradeSegmentAreRead) {
  // A receiver's hello on the control channel, and a relay greeting (with a
  // message after it), each written together with the upgrade request.
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  ControlMessage hello = Hello("receiver", p.share.id);
  hello.Auth = p.share.auth;
  RawWs control(base());
  ASSERT_TRUE(control.ok() &&
              control.Upgrade(protocol::kControlPath, RawWs::FrameBytes(1, hello.Encode(), hello.Encode().size())));
  auto joined = protocol::ControlMessage::Decode(control.ReadFrame());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->T, "joined");
  EXPECT_FALSE(joined->Peer.empty());

  RawWs relay(base());
  std::string greeting = relayHello(p, true).Encode();
  ASSERT_TRUE(relay.ok() && relay.Upgrade(protocol::kRelayPath, RawWs::FrameBytes(1, greeting, greeting.size()) +
                                                                  RawWs::FrameBytes(2, "early", 5)));
  ControlMessage ra;
  auto r = DialRelay(base(), relayHello(p, false), &ra);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ra.T, "ready");
  EXPECT_EQ(relay.ReadFrame(), R"({"t":"ready"})");
  auto got = (*r)->Read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data, "early");
}

// The connection that completes a pair has sent a message right behind its
// greeting: the server has read part of it ahead, so the connection stays
// on its own thread, and the message arrives whole. A connection that sent
// only its greeting runs on its other side's thread.
TEST_F(RobustTest, EarlyMessageOfTheLegThatCompletesAPair) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "message behind the greeting" : "greeting alone");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(makePair(p, false));
    const int64_t movedBefore = Metric(base(), "tolvek_relay_moved_total");
    const int64_t oneBefore = Metric(base(), "tolvek_relay_one_thread_total");
    auto s = WsClient::Dial(base(), protocol::kRelayPath);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Send(relayHello(p, true)).ok());
    ASSERT_TRUE(WaitMetric(base(), "tolvek_relay_waiting", 1));
    const std::string message = numbered(3000, 7);
    std::string greeting = relayHello(p, false).Encode();
    RawWs relay(base());
    ASSERT_TRUE(relay.ok() && relay.Upgrade(protocol::kRelayPath,
                                            RawWs::FrameBytes(1, greeting, greeting.size()) +
                                                (early ? RawWs::FrameBytes(2, message, message.size()) : "")));
    EXPECT_EQ(relay.ReadFrame(), R"({"t":"ready"})");
    auto ready = (*s)->ReadMessage();
    ASSERT_TRUE(ready) << ready.error().Message();
    EXPECT_EQ(ready->T, "ready");
    if (!early) {
      ASSERT_TRUE(relay.Frame(2, message, message.size()));
    }
    auto got = (*s)->Read();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->data == message);
    ASSERT_TRUE((*s)->SendBinary("back").ok());
    EXPECT_EQ(relay.ReadFrame(), "back");
    // Both ways the pair runs on one thread once the greeting alone came:
    // moved there, or met there by chance.
    if (early) {
      EXPECT_EQ(Metric(base(), "tolvek_relay_moved_total"), movedBefore);
    } else {
      EXPECT_EQ(Metric(base(), "tolvek_relay_one_thread_total"), oneBefore + 1);
    }
  }
}

TEST(RobustGreeting, SilentConnectionIsClosedAfterItsTimeOut) {
  auto s = ServerUnderTest::Start({"-greeting-timeout", "300ms"});
  ASSERT_TRUE(s) << s.error().Message();
  for (std::string_view path : {protocol::kControlPath, protocol::kRelayPath}) {
    RawWs raw((*s)->Base());
    ASSERT_TRUE(raw.ok() && raw.Upgrade(path)) << path;
    // The control channel says why first; either way the TCP connection ends.
    if (path == protocol::kControlPath) {
      EXPECT_EQ(raw.ReadFrame(), R"({"t":"closed","code":"timeout"})");
    }
    EXPECT_TRUE(raw.ReadUntilClosed()) << path << ": the connection stayed open";
  }
}

TEST_F(RobustTest, ConnectionVanishingMidMessage) {
  Pair other;
  ASSERT_NO_FATAL_FAILURE(makePair(other));
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  RawWs raw(base());
  ASSERT_TRUE(raw.ok() && raw.Upgrade(protocol::kRelayPath));
  ASSERT_TRUE(raw.Frame(1, relayHello(p, true).Encode(), relayHello(p, true).Encode().size()));
  ControlMessage ra;
  auto r = DialRelay(base(), relayHello(p, false), &ra);
  ASSERT_TRUE(r);
  ASSERT_EQ(ra.T, "ready");
  EXPECT_EQ(raw.ReadFrame(), R"({"t":"ready"})");
  std::string whole = numbered(262173, 1);
  ASSERT_TRUE(raw.Frame(2, whole, whole.size()));
  std::string cut = numbered(262173, 2);
  ASSERT_TRUE(raw.Frame(2, cut, 100000));
  usleep(50000);
  raw.Close();
  auto got = (*r)->Read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->data == whole);
  EXPECT_TRUE((*r)->WaitGone());
  transfer(*other.s, *other.r, 8, 262173, 5);
  stillServing();
}

TEST_F(RobustTest, AnyFramingOfAMessageArrivesWhole) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  RawWs raw(base());
  ASSERT_TRUE(raw.ok() && raw.Upgrade(protocol::kRelayPath));
  std::string hello = relayHello(p, true).Encode();
  ASSERT_TRUE(raw.Frame(1, hello, hello.size()));
  ControlMessage ra;
  auto r = DialRelay(base(), relayHello(p, false), &ra);
  ASSERT_TRUE(r);
  ASSERT_EQ(ra.T, "ready");
  EXPECT_EQ(raw.ReadFrame(), R"({"t":"ready"})");
  // One frame of 2 MiB, the largest message.
  std::string big = numbered(protocol::kMaxMessageSize, 1);
  ASSERT_TRUE(raw.Frame(2, big, big.size()));
  // A message in frames of 1, 0 and 2 bytes, with a ping in the middle.
  ASSERT_TRUE(raw.Frame(2, "a", 1, false));
  ASSERT_TRUE(raw.Frame(0, "", 0, false));
  ASSERT_TRUE(raw.Frame(9, "hi", 2));
  ASSERT_TRUE(raw.Frame(0, "bc", 2, true));
  // An empty message, then a usual one.
  ASSERT_TRUE(raw.Frame(2, "", 0));
  std::string usual = numbered(262173, 2);
  ASSERT_TRUE(raw.Frame(2, usual.substr(0, 65536), 65536, false));
  ASSERT_TRUE(raw.Frame(0, usual.substr(65536), usual.size() - 65536, true));
  for (const std::string& want : {big, std::string("abc"), std::string(), usual}) {
    auto got = (*r)->Read();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->text);
    EXPECT_EQ(got->data.size(), want.size());
    EXPECT_TRUE(got->data == want);
  }
  // The ping was answered (pong: opcode 10 with the same payload).
  EXPECT_EQ(raw.ReadFrame(), "hi");
}

// How the relay frames what it passes on: a message of up to one piece
// (260 KiB, room for a usual record) as one frame, however its client cut it
// up; a larger one in full pieces and a last one, continuation frames after
// the first. Both legs are written out by hand, so that both directions'
// frames are seen; every byte arrives unchanged.
TEST_F(RobustTest, RelayFramesAMessageAsOneFrameUpToAPiece) {
  constexpr size_t kPiece = 260 * 1024;
  struct Case {
    size_t size;
    size_t clientFrame;  // the sender's frames (0: the whole message in one)
  };
  const Case cases[] = {{0, 0},          {1, 0},          {kPiece - 1, 0},      {kPiece, 0}, {kPiece + 1, 0},
                        {262173, 65536}, {262173, 1000},  {2 * 1024 * 1024, 0}, {2 * 1024 * 1024, 300000},
                        {kPiece, 4096}};
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  RawWs senderLeg(base()), receiverLeg(base());
  RawWs* legs[2] = {&senderLeg, &receiverLeg};
  for (int side : {0, 1}) {
    std::string hello = relayHello(p, side == 0).Encode();
    ASSERT_TRUE(legs[side]->ok() && legs[side]->Upgrade(protocol::kRelayPath));
    ASSERT_TRUE(legs[side]->Frame(1, hello, hello.size()));
  }
  for (int side : {0, 1}) ASSERT_EQ(legs[side]->ReadFrame(), R"({"t":"ready"})") << side;
  for (int from : {0, 1}) {
    RawWs& out = *legs[from];
    RawWs& in = *legs[1 - from];
    for (size_t c = 0; c < std::size(cases); c++) {
      const Case& k = cases[c];
      SCOPED_TRACE(::testing::Message() << (from == 0 ? "to the receiver" : "to the sender") << ", " << k.size
                                      << " bytes in client frames of " << k.clientFrame);
      const std::string msg = numbered(k.size, static_cast<uint32_t>(c * 2 + from));
      // Written from a thread of its own: a 2 MiB message does not fit the
      // sockets and the relay before the other leg reads.
      std::thread writer([&] {
        if (k.clientFrame == 0 || msg.empty()) {
          out.Frame(2, msg, msg.size());
          return;
        }
        for (size_t off = 0; off < msg.size(); off += k.clientFrame) {
          std::string part = msg.substr(off, k.clientFrame);
          out.Frame(off == 0 ? 2 : 0, part, part.size(), off + part.size() == msg.size());
        }
      });
      std::string got;
      std::vector<size_t> frames;
      for (bool fin = false; !fin;) {
        uint8_t head = 0xff;  // no frame has that: it sets the reserved bits
        std::string part = in.ReadFrame(&head);
        ASSERT_NE(head, 0xff) << "no frame after " << got.size() << " bytes";
        EXPECT_EQ(head & 0x0f, frames.empty() ? 2 : 0) << "frame " << frames.size();
        fin = (head & 0x80) != 0;
        frames.push_back(part.size());
        got += part;
      }
      writer.join();
      EXPECT_TRUE(got == msg) << got.size() << " bytes arrived";
      const size_t want = std::max<size_t>(1, (k.size + kPiece - 1) / kPiece);
      ASSERT_EQ(frames.size(), want);
      for (size_t i = 0; i + 1 < frames.size(); i++) EXPECT_EQ(frames[i], kPiece) << "frame " << i;
    }
  }
}

TEST_F(RobustTest, SlowReaderHoldsBackOnlyItsOwnSender) {
  Pair slow, fast;
  ASSERT_NO_FATAL_FAILURE(makePair(slow));
  ASSERT_NO_FATAL_FAILURE(makePair(fast));
  constexpr int kMessages = 96;
  constexpr size_t kSize = 1 << 20;
  std::atomic<int> sent{0};
  slow.s->SetWriteTimeout(60s);
  std::thread pusher([&] {
    for (int i = 0; i < kMessages; i++) {
      if (!slow.s->SendBinary(numbered(kSize, static_cast<uint32_t>(i))).ok()) return;
      sent++;
    }
  });
  // While the slow receiver reads nothing, another pair moves 32 MiB.
  transfer(*fast.s, *fast.r, 128, 262173, 1000);
  transfer(*fast.r, *fast.s, 16, 65536, 2000);
  usleep(500000);
  int before = sent;
  EXPECT_LT(before, kMessages) << "the server took everything from a sender whose receiver reads nothing";
  // Then the slow receiver reads and gets every message, whole and in order.
  for (int i = 0; i < kMessages; i++) {
    auto got = slow.r->Read(20s);
    ASSERT_TRUE(got) << got.error().Message() << " at " << i;
    ASSERT_TRUE(got->data == numbered(kSize, static_cast<uint32_t>(i))) << "message " << i;
  }
  pusher.join();
  EXPECT_EQ(sent, kMessages);
}

TEST_F(RobustTest, OversizedControlMessageEndsOnlyThatConnection) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  auto sender = DialSender(base(), p.share);
  ASSERT_TRUE(sender);
  ASSERT_TRUE((*sender)->ReadMessage());  // peer-joined
  ControlMessage big;
  big.T = "ping";
  big.Peer = std::string(70000, 'p');
  (void)p.receiver.ws->Send(big);
  EXPECT_TRUE(p.receiver.ws->WaitGone());
  // The sender's connection is unaffected; the receiver's place is free again.
  auto again = DialReceiver(base(), p.share);
  ASSERT_TRUE(again) << again.error().Message();
  auto pj = (*sender)->ReadMessage();
  ASSERT_TRUE(pj) << pj.error().Message();
  EXPECT_EQ(pj->T, "peer-joined");
  stillServing();
}

TEST_F(RobustTest, OversizedSignalIsNotForwarded) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  auto sender = DialSender(base(), p.share);
  ASSERT_TRUE(sender);
  ASSERT_TRUE((*sender)->ReadMessage());  // peer-joined
  ControlMessage sig;
  sig.T = "signal";
  sig.Data = "\"" + std::string(20000, 'd') + "\"";
  ASSERT_TRUE(p.receiver.ws->Send(sig).ok());
  sig.Data = R"({"kind":"relay"})";
  ASSERT_TRUE(p.receiver.ws->Send(sig).ok());
  std::string raw;
  ASSERT_TRUE((*sender)->ReadMessage(5s, &raw));
  EXPECT_EQ(raw, R"({"t":"signal","from":")" + p.receiver.reply.Peer + R"(","data":{"kind":"relay"}})");
}

TEST_F(RobustTest, NullAfterGreetingIsAMessageOfNoKind) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  auto sender = DialSender(base(), p.share);
  ASSERT_TRUE(sender);
  ASSERT_TRUE((*sender)->ReadMessage());  // peer-joined
  // Each reads as a message without a kind, ignored like an unknown kind:
  // the connection stays and the signal after them still goes through.
  for (const char* text : {"null", " null\n", "{}", R"({"t":null})"}) {
    ASSERT_TRUE(p.receiver.ws->SendText(text).ok()) << text;
  }
  ASSERT_TRUE(p.receiver.ws->SendText(R"({"t":"signal","data":{"kind":"relay"}})").ok());
  std::string raw;
  ASSERT_TRUE((*sender)->ReadMessage(5s, &raw));
  EXPECT_EQ(raw, R"({"t":"signal","from":")" + p.receiver.reply.Peer + R"(","data":{"kind":"relay"}})");
}

TEST_F(RobustTest, WrongTypesAfterGreeting) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  ASSERT_TRUE(p.receiver.ws->SendText(R"({"t":"signal","data":{"kind":"relay"},"peer":7})").ok());
  std::string raw;
  ASSERT_TRUE(p.receiver.ws->ReadMessage(5s, &raw));
  EXPECT_EQ(raw, R"({"t":"closed","code":"bad-request"})");
  EXPECT_TRUE(p.receiver.ws->WaitGone());
  stillServing();
}

TEST_F(RobustTest, BinaryOnControlIsReadAsText) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(makePair(p, false));
  auto sender = DialSender(base(), p.share);
  ASSERT_TRUE(sender);
  ASSERT_TRUE((*sender)->ReadMessage());  // peer-joined
  ASSERT_TRUE(p.receiver.ws->SendBinary(R"({"t":"signal","data":{"kind":"relay"}})").ok());
  auto fwd = (*sender)->ReadMessage();
  ASSERT_TRUE(fwd) << fwd.error().Message();
  EXPECT_EQ(fwd->T, "signal");
}

TEST_F(RobustTest, ManyClientsVanishingAtOnce) {
  std::vector<Pair> pairs(8);
  for (auto& p : pairs) ASSERT_NO_FATAL_FAILURE(makePair(p));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pairs.size(); i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 4; k++) (void)pairs[i].s->SendBinary(numbered(262173, static_cast<uint32_t>(k)));
      if (i % 2) {
        pairs[i].s->Shutdown();
      } else {
        pairs[i].r->Shutdown();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& p : pairs) {
    p.receiver.ws->Kill();
  }
  stillServing();
}

}  // namespace
}  // namespace tolvek::server::testing
