// The relay: pairs the sender's and the receiver's connection for one share
// and receiver, answers both "ready", then passes binary messages between
// them, whole and in order.
//
// Each connection runs on its own strand with a reader (its socket to the
// pair) and a writer (the pair to its socket). A message passes in pieces:
// the reader hands over what it has read as soon as the other side's writer
// is free (or a buffer is full, or the message is complete), and the writer
// sends each piece as one frame of the same message, so a message starts
// leaving before it has fully arrived and is never copied. A direction holds
// at most kBuffersPerDirection buffers of at most kChunk bytes (512 KiB, two
// usual transfer messages); with all of them in flight the reader reads no
// further until one comes back (back-pressure). Buffers start small and grow
// only while the traffic fills them, so a direction that carries only small
// messages keeps small buffers.
//
// Ending: a side whose client goes away stops reading; the messages it sent
// before are still delivered to the other side, which is then closed with a
// closing handshake. The end of the share ends the pair the same way: each
// side reads on while its client still has whole messages on the way (until
// it has been quiet for kQuiet), what was read is delivered, and each side is
// then closed with a closing handshake; kShareEndLinger bounds all of it. A
// text message or an oversized one ends the pair at once.
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/text.h"
#include "server/log.h"
#include "protocol/control.h"
#include "server/net.h"

namespace tolvek::server {

using protocol::ControlMessage;
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMinBuffer = 16 * 1024;
constexpr size_t kChunk = 128 * 1024;
constexpr int kBuffersPerDirection = 4;
constexpr auto kLinger = std::chrono::seconds(5);
constexpr auto kShareEndLinger = std::chrono::seconds(2);
constexpr auto kQuiet = std::chrono::milliseconds(100);

// A piece of one message: `size` bytes, the last piece when `fin`.
struct MsgBuf {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  size_t size = 0;
  bool fin = false;

  void reserve(size_t n) {
    if (n <= cap) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    cap = n;
  }
};
using BufPtr = std::unique_ptr<MsgBuf>;

class RelayPair;

// One relay connection as the hub and the pair see it.
class Endpoint : public Mailbox {
 public:
  std::string key;  // share and receiver
  int side = 0;     // 0: the sender's connection, 1: the receiver's
  // Called once by the hub when the other side has come.
  virtual void Paired(std::shared_ptr<RelayPair> pair) = 0;
  // Wakes the connection's coroutines to look at the pair again.
  virtual void Notify() = 0;
  // Closes the socket at once.
  virtual void HardClose() = 0;
};

class RelayPair {
 public:
  struct Dir {  // messages from side s to the other side
    std::deque<BufPtr> filled;
    std::vector<BufPtr> spare;
    int buffers = 0;             // buffers of this direction in existence
    bool ended = false;          // the reader of side s has stopped
    bool dead = false;           // the writer of the other side failed: nobody takes messages
    bool writerWaiting = false;  // the other side's writer has nothing to send
  };

  RelayPair(Metrics& m, std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b) : metrics_(m) {
    ends_[0] = a;
    ends_[1] = b;
    metrics_.relayPairs++;
  }
  ~RelayPair() { metrics_.relayPairs--; }

  std::mutex mu;
  Dir dir[2];
  bool aborted = false;

  void Notify(int side) {
    if (auto e = ends_[side].lock()) e->Notify();
  }

  // Ends the pair at once: both sockets closed.
  void Abort() {
    {
      std::lock_guard lock(mu);
      if (aborted) return;
      aborted = true;
    }
    for (auto& w : ends_) {
      if (auto e = w.lock()) {
        e->HardClose();
        e->Notify();
      }
    }
  }

 private:
  Metrics& metrics_;
  std::weak_ptr<Endpoint> ends_[2];
};

class Hub final : public RelayHub {
 public:
  explicit Hub() = default;

  // Registers a waiting connection; pairs it when the other side waits
  // already. A stale connection of the same side is replaced.
  void Offer(Metrics& metrics, const std::shared_ptr<Endpoint>& ep) {
    std::shared_ptr<Endpoint> stale, a, b;
    {
      std::lock_guard lock(mu_);
      auto& w = waiting_[ep->key];
      stale = std::move(w[ep->side]);
      w[ep->side] = ep;
      if (w[0] && w[1]) {
        a = std::move(w[0]);
        b = std::move(w[1]);
        waiting_.erase(ep->key);
      }
    }
    if (stale) stale->End("replaced");
    if (a) {
      auto pair = std::make_shared<RelayPair>(metrics, a, b);
      a->Paired(pair);
      b->Paired(pair);
    }
  }

  // Takes a waiting connection out; false when it is no longer waiting (it
  // has been paired or replaced meanwhile).
  bool Withdraw(const Endpoint* ep) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(ep->key);
    if (it == waiting_.end() || it->second[ep->side].get() != ep) return false;
    it->second[ep->side].reset();
    if (!it->second[0] && !it->second[1]) waiting_.erase(it);
    return true;
  }

  void EndWaiting(const std::string& code) override {
    std::vector<std::shared_ptr<Endpoint>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, w] : waiting_) {
        for (auto& e : w) {
          if (e) all.push_back(std::move(e));
        }
      }
      waiting_.clear();
    }
    for (auto& e : all) e->End(code);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::array<std::shared_ptr<Endpoint>, 2>> waiting_;
};

enum class ReadResult { kOk, kGone, kViolation };

template <class Stream>
class RelayConn final : public Endpoint, public std::enable_shared_from_this<RelayConn<Stream>> {
 public:
  RelayConn(Core& core, websocket::stream<Stream> ws, Peer peer)
      : core_(core), hub_(static_cast<Hub&>(*core.relays)), ws_(std::move(ws)), peer_(std::move(peer)),
        wake_(ws_.get_executor()), timer_(ws_.get_executor()), quiet_(ws_.get_executor()),
        shareEnd_(ws_.get_executor()) {
    wake_.expires_at(SteadyClock::time_point::max());
  }

  void Deliver(std::string) override {}

  void End(std::string code) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code = std::move(code)] {
      if (self->pair_) {
        self->finish();
      } else if (self->endCode_.empty()) {
        self->endCode_ = code;
        self->wake_.cancel();
      }
    });
  }

  void Paired(std::shared_ptr<RelayPair> pair) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), pair = std::move(pair)] {
      self->pair_ = pair;
      if (!self->endCode_.empty() || self->stopped_) {
        pair->Abort();
      } else if (self->readerDone_) {
        // The client left while the pairing was on its way.
        {
          std::lock_guard lock(pair->mu);
          pair->dir[self->side].ended = true;
        }
        pair->Notify(1 - self->side);
      }
      self->wake_.cancel();
    });
  }

  void Notify() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->wake_.cancel(); });
  }

  void HardClose() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      CloseSocket(self->ws_);
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> Run(HttpRequest req) {
    auto self = this->shared_from_this();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(5);
    to.idle_timeout = core_.opts.relayIdle;
    to.keep_alive_pings = true;
    ws_.set_option(to);
    ws_.read_message_max(protocol::kMaxControlMessage);
    ws_.auto_fragment(false);
    auto [aec] = co_await ws_.async_accept(req, kAwait);
    if (aec) co_return;

    if (!co_await greet()) co_return;
    // The size limit is checked while reading (readPiece): the library's
    // own limit would only report after a closing handshake with the client
    // that broke it.
    ws_.read_message_max(0);

    core_.metrics.relayWaiting++;
    asio::co_spawn(ws_.get_executor(), reader(self), asio::detached);
    hub_.Offer(core_.metrics, self);
    // The wait for the other side.
    timer_.expires_after(core_.opts.relayTimeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->pair_ || !self->endCode_.empty()) return;
      if (self->hub_.Withdraw(self.get())) {
        self->endCode_ = "timeout";
        self->wake_.cancel();
      }
    });
    while (!pair_ && endCode_.empty() && !readerDone_) co_await wake_.async_wait(kAwait);
    timer_.cancel();
    core_.metrics.relayWaiting--;
    if (!pair_) {
      hub_.Withdraw(this);
      if (!endCode_.empty()) {
        Logf("relay closed share=%s code=%s", session_.c_str(), endCode_.c_str());
        co_await closeWith(endCode_);
      }
      stop();
      co_return;
    }
    Logf("relay ready share=%s side=%s", session_.c_str(), side == 0 ? "sender" : "receiver");
    ws_.text(true);
    static const std::string kReady = [] {
      ControlMessage m;
      m.T = std::string(protocol::kKindReady);
      return m.Encode();
    }();
    auto [rec, rn] = co_await ws_.async_write(asio::buffer(kReady), kAwait);
    (void)rn;
    if (rec) {
      pair_->Abort();
    } else {
      co_await writer();
    }
    stop();
  }

 private:
  // Reads and checks the greeting; false when the connection is done.
  asio::awaitable<bool> greet() {
    auto self = this->shared_from_this();
    timer_.expires_after(core_.opts.greetingTimeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->greeted_) CloseSocket(self->ws_);
    });
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kAwait);
    (void)n;
    greeted_ = true;
    timer_.cancel();
    if (ec) {
      if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
        Logf("relay closed reason=no-greeting addr=%s", peer_.addr.c_str());
      }
      CloseSocket(ws_);
      co_return false;
    }
    auto msg = protocol::ControlMessage::Decode(beast::buffers_to_string(buf.data()));
    std::string code;
    if (!msg || msg->T != protocol::kKindHello ||
        (msg->Role != protocol::kRoleSender && msg->Role != protocol::kRoleReceiver)) {
      code = "bad-request";
    } else if (msg->Session.empty()) {
      code = "not-found";
    } else if (msg->Peer.empty()) {
      code = "bad-request";
    } else {
      side = msg->Role == protocol::kRoleSender ? 0 : 1;
      session_ = msg->Session;
      key = msg->Session + "\n" + msg->Peer;
      Error err = side == 0 ? core_.registry->WatchRelaySender(msg->Session, msg->Token, self)
                            : core_.registry->WatchRelayReceiver(msg->Session, msg->Peer, msg->Secret, self);
      if (!err.ok()) {
        code = err.As<ServerError>()->Code;
        session_.clear();
      } else {
        watching_ = true;
        Logf("relay greeted share=%s peer=%s side=%s addr=%s", msg->Session.c_str(), LogText(msg->Peer).c_str(),
             side == 0 ? "sender" : "receiver", peer_.addr.c_str());
      }
    }
    if (!code.empty()) {
      Logf("relay refused code=%s addr=%s", code.c_str(), peer_.addr.c_str());
      co_await closeWith(code);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> closeWith(const std::string& code) {
    core_.metrics.Refused(code);
    std::string msg = protocol::ClosedMessage(code);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(msg), kAwait);
    (void)n;
    if (!ec) {
      auto [cec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
      (void)cec;
    }
    CloseSocket(ws_);
  }

  // The share has ended: read the messages still on their way, deliver, then
  // close (see the top of this file).
  void finish() {
    if (finishing_) return;
    finishing_ = true;
    auto self = this->shared_from_this();
    shareEnd_.expires_after(kShareEndLinger);
    shareEnd_.async_wait([self](beast::error_code ec) {
      if (!ec) self->pair_->Abort();
    });
    armQuiet();
  }

  // Ends the reading once the client has sent nothing for kQuiet at a
  // message boundary; time spent waiting for a buffer, or with bytes still
  // waiting in the socket, does not count.
  void armQuiet() {
    auto self = this->shared_from_this();
    quiet_.expires_after(kQuiet);
    quiet_.async_wait([self](beast::error_code ec) {
      if (ec || self->readerDone_ || self->dropRest_) return;
      beast::error_code aec;
      bool waiting = beast::get_lowest_layer(self->ws_).socket().available(aec) > 0;
      if (!self->messageStart_ || self->awaitingBuffer_ || waiting) {
        self->armQuiet();
        return;
      }
      self->dropRest_ = true;
      self->markEnded();
    });
  }

  // Tells the other side's writer that nothing more comes from this side.
  void markEnded() {
    {
      std::lock_guard lock(pair_->mu);
      pair_->dir[side].ended = true;
    }
    pair_->Notify(1 - side);
  }

  void stop() {
    stopped_ = true;
    quiet_.cancel();
    shareEnd_.cancel();
    if (watching_) core_.registry->Unwatch(session_, this);
    watching_ = false;
    CloseSocket(ws_);
    wake_.cancel();
  }

  // Reads the next piece of a message into b: at least one byte or the end
  // of the message, and more while the other side's writer is busy anyway.
  asio::awaitable<ReadResult> readPiece(MsgBuf& b) {
    b.size = 0;
    b.fin = false;
    b.reserve(kMinBuffer);
    for (;;) {
      if (b.size == b.cap) {
        if (b.cap >= kChunk) break;
        b.reserve(std::min(kChunk, b.cap * 2));
      }
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(b.data.get() + b.size, b.cap - b.size), kAwait);
      if (ec) co_return ReadResult::kGone;
      if (messageStart_ && ws_.got_text()) {
        Logf("relay text message share=%s side=%d", session_.c_str(), side);
        co_return ReadResult::kViolation;
      }
      messageStart_ = false;
      b.size += n;
      messageBytes_ += n;
      if (messageBytes_ > protocol::kMaxMessageSize) {
        Logf("relay message too large share=%s side=%d", session_.c_str(), side);
        co_return ReadResult::kViolation;
      }
      if (ws_.is_message_done()) {
        b.fin = true;
        messageStart_ = true;
        messageBytes_ = 0;
        break;
      }
      if (b.size > 0 && otherWriterIdle()) break;
    }
    co_return ReadResult::kOk;
  }

  bool otherWriterIdle() {
    if (!pair_) return true;
    std::lock_guard lock(pair_->mu);
    const auto& d = pair_->dir[side];
    return d.writerWaiting && d.filled.empty();
  }

  // A buffer to read into: a new one while the direction has fewer than
  // kBuffersPerDirection, else one that the other side's writer gave back.
  asio::awaitable<BufPtr> takeBuffer() {
    for (;;) {
      if (stopped_) co_return nullptr;
      if (!pair_) {
        if (!held_) co_return std::make_unique<MsgBuf>();
      } else {
        std::lock_guard lock(pair_->mu);
        auto& d = pair_->dir[side];
        if (pair_->aborted) co_return nullptr;
        if (!d.spare.empty()) {
          BufPtr b = std::move(d.spare.back());
          d.spare.pop_back();
          co_return b;
        }
        if (d.buffers < kBuffersPerDirection) {
          d.buffers++;
          co_return std::make_unique<MsgBuf>();
        }
      }
      co_await wake_.async_wait(kAwait);
    }
  }

  // Hands a read message to the other side's writer.
  bool push(BufPtr b) {
    {
      std::lock_guard lock(pair_->mu);
      if (pair_->aborted) return false;
      auto& d = pair_->dir[side];
      if (d.dead) {
        d.spare.push_back(std::move(b));  // nobody takes it: read on, dropping
        return true;
      }
      d.filled.push_back(std::move(b));
    }
    pair_->Notify(1 - side);
    return true;
  }

  asio::awaitable<void> reader([[maybe_unused]] std::shared_ptr<RelayConn> self) {
    for (;;) {
      awaitingBuffer_ = true;
      BufPtr buf = co_await takeBuffer();
      awaitingBuffer_ = false;
      if (!buf) break;
      if (!pair_) held_ = true;
      ReadResult r = co_await readPiece(*buf);
      if (r == ReadResult::kViolation) {
        if (pair_) pair_->Abort();
        CloseSocket(ws_);
        break;
      }
      if (r == ReadResult::kGone || dropRest_) break;
      while (!pair_ && !stopped_ && endCode_.empty()) co_await wake_.async_wait(kAwait);
      if (!pair_) break;
      if (held_) {
        std::lock_guard lock(pair_->mu);
        pair_->dir[side].buffers++;
        held_ = false;
      }
      bool fin = buf->fin;
      if (!push(std::move(buf))) break;
      if (fin && finishing_) armQuiet();
    }
    readerDone_ = true;
    quiet_.cancel();
    if (pair_) markEnded();
    wake_.cancel();
  }

  // Passes the other side's messages to this side's client.
  asio::awaitable<void> writer() {
    const int other = 1 - side;
    ws_.binary(true);
    for (;;) {
      BufPtr buf;
      bool finished = false;
      {
        std::lock_guard lock(pair_->mu);
        auto& d = pair_->dir[other];
        if (pair_->aborted) co_return;
        d.writerWaiting = false;
        if (!d.filled.empty()) {
          buf = std::move(d.filled.front());
          d.filled.pop_front();
        } else if (d.ended) {
          finished = true;
        } else {
          d.writerWaiting = true;
        }
      }
      if (finished) break;
      if (!buf) {
        co_await wake_.async_wait(kAwait);
        continue;
      }
      auto [ec, n] = co_await ws_.async_write_some(buf->fin, asio::buffer(buf->data.get(), buf->size), kAwait);
      (void)n;
      if (ec) {
        {
          std::lock_guard lock(pair_->mu);
          auto& d = pair_->dir[other];
          d.dead = true;
          for (auto& b : d.filled) d.spare.push_back(std::move(b));
          d.filled.clear();
          d.spare.push_back(std::move(buf));
        }
        pair_->Notify(other);
        CloseSocket(ws_);
        co_return;
      }
      core_.metrics.relayBytes += static_cast<int64_t>(buf->size);
      if (buf->fin) core_.metrics.relayMessages++;
      {
        std::lock_guard lock(pair_->mu);
        pair_->dir[other].spare.push_back(std::move(buf));
      }
      pair_->Notify(other);
    }
    // The other side has gone and all it sent is delivered: close this side
    // with a closing handshake, and give its client a moment to answer.
    auto [cec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
    (void)cec;
    timer_.expires_after(kLinger);
    auto self = this->shared_from_this();
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec) {
        self->stopped_ = true;
        CloseSocket(self->ws_);
        self->wake_.cancel();
      }
    });
    while (!readerDone_ && !stopped_) co_await wake_.async_wait(kAwait);
    timer_.cancel();
  }

  Core& core_;
  Hub& hub_;
  websocket::stream<Stream> ws_;
  Peer peer_;
  asio::steady_timer wake_;   // never expires: cancelled to wake the coroutines
  asio::steady_timer timer_;  // greeting, pairing and linger deadlines
  asio::steady_timer quiet_;     // the end of reading after the share ended
  asio::steady_timer shareEnd_;  // the last moment of a pair whose share ended
  std::shared_ptr<RelayPair> pair_;
  std::string session_;
  std::string endCode_;   // set when the connection is to end before pairing
  bool watching_ = false;
  bool greeted_ = false;
  bool readerDone_ = false;
  bool stopped_ = false;
  bool held_ = false;     // the reader holds a buffer made before pairing
  bool finishing_ = false;       // the share has ended
  bool dropRest_ = false;        // reading is over: what still comes is dropped
  bool awaitingBuffer_ = false;  // the reader waits for a free buffer
  bool messageStart_ = true;  // the next piece read begins a message
  size_t messageBytes_ = 0;   // bytes of the current message read so far
};

}  // namespace

std::unique_ptr<RelayHub> NewRelayHub() { return std::make_unique<Hub>(); }

template <class Stream>
asio::awaitable<void> RunRelay(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer) {
  auto conn = std::make_shared<RelayConn<Stream>>(core, std::move(ws), std::move(peer));
  co_await conn->Run(std::move(req));
}

template asio::awaitable<void> RunRelay(Core&, PlainWs, HttpRequest, Peer);
template asio::awaitable<void> RunRelay(Core&, TlsWs, HttpRequest, Peer);

}  // namespace tolvek::server
