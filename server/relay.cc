// The relay: pairs the sender's and the receiver's connection for one share
// and receiver, answers both "ready", then passes binary messages between
// them, whole and in order.
//
// Each connection runs on its own strand with a reader (its socket to the
// pair) and a writer (the pair to its socket). A message passes in pieces of
// at most kPiece bytes (260 KiB: a usual transfer record of 256 KiB and its
// head fit one): the reader hands over a piece when the message is complete
// or the buffer is full, and the writer sends each piece as one frame of the
// same message, never copied. So a message of up to kPiece bytes leaves as
// one frame, in one write, whatever frames its client cut it into, and a
// larger one starts leaving before it has fully arrived. A direction holds
// at most kBuffersPerDirection (2) buffers: one being read while the other
// is written; with both in flight the reader reads no further until one
// comes back (back-pressure). Buffers start small and grow only while the
// traffic fills them, so a direction that carries only small messages keeps
// small buffers.
//
// Threads: a connection is accepted on one of the server's threads, before
// anyone knows which pair it belongs to. The hub notes each connection as
// it is greeted; the second one greeted for a pair on this node moves to the
// thread of the first, right after its greeting, while it has no operation
// pending and before the share or the pairing knows it: its socket is taken
// out of the old thread's event loop and put into the new one's, and a new
// WebSocket stream takes up the open connection there. Both connections of the pair then run on one thread, so
// that no piece and no returned buffer has to wake another thread. A TLS
// connection stays where it is (its session cannot change threads), and so
// does one whose client has already sent more than its greeting (the old
// stream would keep those bytes); such a pair works across two threads as
// before.
//
// Ending: a side whose client goes away stops reading; the messages it sent
// before are still delivered to the other side, which is then closed with a
// closing handshake. The end of the share ends the pair the same way: each
// side reads on while its client still has whole messages on the way (until
// it has been quiet for kQuiet), what was read is delivered, and each side is
// then closed with a closing handshake; kShareEndLinger bounds all of it. A
// text message or an oversized one ends the pair at once.
//
// Nodes of a cluster: the two legs of a pair may reach different nodes. Each
// leg then meets its other side through the shared leg directory: the first
// one is recorded there and waits on its node; the node that gets the
// second one takes the record and opens a link to the first one's node, a
// WebSocket on kNodeLinkPath authenticated with the cluster secret. The link
// is an Endpoint on both nodes like a client's connection, so a message
// passes client -> pair -> link -> pair -> client in the same pieces, with
// the same buffers and back-pressure on each node, and the end of either
// client reaches the other one through the link's own closing handshake.
//
// The link's greeting, all in text messages: the accepting node sends
// "challenge NONCE"; the linking node answers "claim SIDE LEG KEY MAC" for
// the waiting leg LEG (KEY in base64url), MAC an HMAC-SHA-256 with the
// cluster secret over the nonce and the claim; the accepting node answers
// "ready MAC2" (its own HMAC over the nonce and the leg, so that the linking
// node knows it too holds the secret) or "gone", then binary messages pass.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/text.h"
#include "server/log.h"
#include "protocol/control.h"
#include "server/net.h"

namespace tolvek::server {

using protocol::ControlMessage;
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMinBuffer = 16 * 1024;
constexpr size_t kPiece = 260 * 1024;
constexpr size_t kTogether = 64 * 1024;  // a message this small waits a turn for the ones behind it
constexpr int kBuffersPerDirection = 2;
static_assert(kPiece * kBuffersPerDirection == kRelayConnectionBytes);
constexpr auto kLinger = std::chrono::seconds(5);
constexpr auto kShareEndLinger = std::chrono::seconds(2);
constexpr auto kQuiet = std::chrono::milliseconds(100);
// The Windows build links no nodes (the server refuses -cluster-secret
// there): the code of a link makes this file's object too big for that
// toolchain's object format.
#ifndef _WIN32
#define TOLVEK_NODE_LINKS 1
#else
#define TOLVEK_NODE_LINKS 0
#endif

constexpr auto kLinkSetup = std::chrono::seconds(5);  // connecting and greeting a node link
constexpr size_t kLinkGreetingMax = 4096;
constexpr int kMeetAttempts = 3;  // records of other legs that vanished before a link, in a row

// The link greeting's authentication code (see the top of this file).
std::string linkMac(const std::string& secret, const std::string& what) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(what.data()),
       what.size(), out, &len);
  return Base64URLEncode(ByteView(out, len));
}
std::string claimMac(const std::string& secret, const std::string& nonce, int side, const std::string& leg,
                     const std::string& key) {
  return linkMac(secret, "claim\n" + nonce + "\n" + std::to_string(side) + "\n" + leg + "\n" + key);
}
std::string readyMac(const std::string& secret, const std::string& nonce, const std::string& leg) {
  return linkMac(secret, "ready\n" + nonce + "\n" + leg);
}

// Splits at single spaces.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = text.find(' ', start);
    out.emplace_back(text.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) return out;
    start = sp + 1;
  }
}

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
  std::string key;    // share and receiver
  int side = 0;       // 0: the sender's connection, 1: the receiver's
  std::string legId;  // this leg in the leg directory of a cluster
  // The executor (thread) the connection runs on, set before the hub knows
  // it and not changed afterwards.
  asio::any_io_executor home;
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

  // Side `side` has taken up the pair on thread `id`; counts the pairs whose
  // two client connections both run on one thread.
  void Ran(int side, std::thread::id id) {
    std::lock_guard lock(mu);
    ran_[side] = id;
    if (ran_[1 - side] == id) metrics_.relayOneThread++;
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
  std::thread::id ran_[2];  // under mu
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
    if (a) Join(metrics, a, b);
  }

  // Makes the pair of two legs of different sides and tells both.
  static void Join(Metrics& metrics, const std::shared_ptr<Endpoint>& x, const std::shared_ptr<Endpoint>& y) {
    auto pair = x->side == 0 ? std::make_shared<RelayPair>(metrics, x, y) : std::make_shared<RelayPair>(metrics, y, x);
    x->Paired(pair);
    y->Paired(pair);
  }

  // A cluster node's waiting leg, whose other side comes through the leg
  // directory (Claim); a stale connection of the same side is replaced.
  void Wait(const std::shared_ptr<Endpoint>& ep) {
    std::shared_ptr<Endpoint> stale;
    {
      std::lock_guard lock(mu_);
      auto& w = waiting_[ep->key];
      stale = std::move(w[ep->side]);
      w[ep->side] = ep;
    }
    if (stale) stale->End("replaced");
  }

  // Takes out the waiting leg `id` of `key` and `side`; null when it is no
  // longer waiting.
  std::shared_ptr<Endpoint> Claim(const std::string& key, int side, const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end() || !it->second[side] || it->second[side]->legId != id) return nullptr;
    std::shared_ptr<Endpoint> ep = std::move(it->second[side]);
    if (!it->second[0] && !it->second[1]) waiting_.erase(it);
    return ep;
  }

  // A connection `ep` greeted for `key` on the executor `here`, before its
  // admission: the executor of its other side when that one has come
  // already (waiting, or greeted too), else nullopt, and `ep` is noted as
  // come so that its other side can follow it. Two connections greeted at
  // the same moment thus agree on one executor. The note goes with Forget.
  std::optional<asio::any_io_executor> Arrive(const std::string& key, int side, const Endpoint* ep,
                                              const asio::any_io_executor& here) {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(key); it != waiting_.end() && it->second[1 - side] && it->second[1 - side]->home) {
      return it->second[1 - side]->home;
    }
    auto& a = arriving_[key];
    if (a[1 - side].who) return a[1 - side].home;
    a[side] = Arrival{ep, here};
    return std::nullopt;
  }
  void Forget(const std::string& key, int side, const Endpoint* ep) {
    std::lock_guard lock(mu_);
    auto it = arriving_.find(key);
    if (it == arriving_.end() || it->second[side].who != ep) return;
    it->second[side] = Arrival{};
    if (!it->second[0].who && !it->second[1].who) arriving_.erase(it);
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
  struct Arrival {
    const Endpoint* who = nullptr;  // only compared, never followed
    asio::any_io_executor home;
  };
  std::mutex mu_;
  std::map<std::string, std::array<std::shared_ptr<Endpoint>, 2>> waiting_;
  std::map<std::string, std::array<Arrival, 2>> arriving_;  // greeted, not yet waiting
};

enum class ReadResult { kOk, kGone, kViolation };

template <class Stream>
class RelayConn final : public Endpoint, public std::enable_shared_from_this<RelayConn<Stream>> {
  template <class>
  friend class RelayConn;

 public:
  RelayConn(Core& core, websocket::stream<Stream> ws, Peer peer)
      : core_(core), hub_(static_cast<Hub&>(*core.relays)), ws_(std::in_place, std::move(ws)), peer_(std::move(peer)),
        wake_(ws_->get_executor()), timer_(ws_->get_executor()), quiet_(ws_->get_executor()),
        shareEnd_(ws_->get_executor()) {
    wake_.expires_at(SteadyClock::time_point::max());
  }
  ~RelayConn() override {
    if (arrived_) hub_.Forget(key, side, this);
  }

  void Deliver(std::string) override {}

  void End(std::string code) override {
    asio::post(ws_->get_executor(), [self = this->shared_from_this(), code = std::move(code)] {
      if (self->pair_) {
        self->finish();
      } else if (self->endCode_.empty()) {
        self->endCode_ = code;
        self->wake_.cancel();
      }
    });
  }

  void Paired(std::shared_ptr<RelayPair> pair) override {
    asio::post(ws_->get_executor(), [self = this->shared_from_this(), pair = std::move(pair)] {
      self->pair_ = pair;
      pair->Ran(self->side, std::this_thread::get_id());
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
    // From this connection's own thread (both sides of a pair on one
    // thread, the usual case) the coroutines are woken at once: a post
    // would cost a turn of the event loop per piece and per returned
    // buffer, on the path of every small message. Each thread runs its own
    // event loop alone, so running on it is holding the connection.
    auto ex = ws_->get_executor();
    auto* loop = ex.template target<asio::io_context::executor_type>();
    if (loop && loop->running_in_this_thread()) {
      wake_.cancel();
      return;
    }
    asio::post(ex, [self = this->shared_from_this()] { self->wake_.cancel(); });
  }

  void HardClose() override {
    asio::post(ws_->get_executor(), [self = this->shared_from_this()] {
      CloseSocket(*self->ws_);
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> Run(HttpRequest req) {
    auto self = this->shared_from_this();
    setClientOptions();
    auto [aec] = co_await ws_->async_accept(req, kAwait);
    if (aec) co_return;

    auto hello = co_await greet();
    if (!hello) co_return;
    if (auto to = otherSideHome()) {
      // What this thread still has queued for the connection runs here
      // first; nothing else knows the connection yet.
      co_await asio::post(ws_->get_executor(), asio::use_awaitable);
      if (moveTo(*to)) {
        asio::co_spawn(*to, serve(self, std::move(*hello), std::move(req)), asio::detached);
        co_return;
      }
    }
    co_await serve(self, std::move(*hello), std::nullopt);
  }

 private:
  // The rest of a client's relay connection once greeted: its admission,
  // the wait for the other side, then the pair. `moved` is the upgrade
  // request when the connection has just moved to this thread (moveTo).
  asio::awaitable<void> serve(std::shared_ptr<RelayConn> self, ControlMessage hello, std::optional<HttpRequest> moved) {
    if (moved) {
      // The new stream takes up the open connection: the answer to the
      // upgrade went out long ago, so it is not sent again.
      ws_->next_layer().Mute(true);
      auto [aec] = co_await ws_->async_accept(*moved, kAwait);
      ws_->next_layer().Mute(false);
      if (aec) {
        CloseSocket(*ws_);
        co_return;
      }
      setClientOptions();
    }
    if (!co_await admit(hello)) co_return;
    // The size limit is checked while reading (readPiece): the library's
    // own limit would only report after a closing handshake with the client
    // that broke it.
    ws_->read_message_max(0);
    home = ws_->get_executor();

    core_.metrics.relayWaiting++;
    asio::co_spawn(ws_->get_executor(), reader(self), asio::detached);
    if (core_.legs) {
      legId = RandomToken(16);
      meeting_ = true;
      asio::co_spawn(ws_->get_executor(), meet(self), asio::detached);
    } else {
      hub_.Offer(core_.metrics, self);
    }
    // The wait for the other side.
    timer_.expires_after(core_.opts.relayTimeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->pair_ || !self->endCode_.empty()) return;
      if (self->meeting_) {
        self->expired_ = true;  // meet() ends the wait
        return;
      }
      if (self->withdraw()) {
        self->endCode_ = "timeout";
        self->wake_.cancel();
      }
    });
    while (!pair_ && endCode_.empty() && !readerDone_) co_await wake_.async_wait(kAwait);
    timer_.cancel();
    core_.metrics.relayWaiting--;
    if (!pair_) {
      withdraw();
      if (!endCode_.empty()) {
        Logf("relay closed share=%s code=%s", session_.c_str(), endCode_.c_str());
        co_await closeWith(endCode_);
      }
      stop();
      co_return;
    }
    Logf("relay ready share=%s side=%s", session_.c_str(), side == 0 ? "sender" : "receiver");
    ws_->text(true);
    static const std::string kReady = [] {
      ControlMessage m;
      m.T = std::string(protocol::kKindReady);
      return m.Encode();
    }();
    auto [rec, rn] = co_await ws_->async_write(asio::buffer(kReady), kAwait);
    (void)rn;
    if (rec) {
      pair_->Abort();
    } else {
      co_await writer();
    }
    stop();
  }

 public:
  // Another node's link to a leg waiting here (see the top of this file).
  asio::awaitable<void> AcceptLink(HttpRequest req) {
    auto self = this->shared_from_this();
    link_ = true;
    setTimeouts();
    ws_->read_message_max(kLinkGreetingMax);
    auto [aec] = co_await ws_->async_accept(req, kAwait);
    if (aec) co_return;
    armSetupDeadline(core_.opts.greetingTimeout);
    const std::string nonce = RandomToken(32);
    ws_->text(true);
    std::string challenge = "challenge " + nonce;
    auto [wec, wn] = co_await ws_->async_write(asio::buffer(challenge), kAwait);
    (void)wn;
    beast::flat_buffer buf;
    beast::error_code rec;
    if (!wec) std::tie(rec, std::ignore) = co_await ws_->async_read(buf, kAwait);
    if (wec || rec) {
      endSetup();
      CloseSocket(*ws_);
      co_return;
    }
    std::vector<std::string> f = fields(beast::buffers_to_string(buf.data()));
    std::string legKey;
    int legSide = -1;
    if (f.size() == 5 && f[0] == "claim" && (f[1] == "0" || f[1] == "1")) {
      legSide = f[1][0] - '0';
      if (auto k = Base64URLDecode(f[3])) legKey.assign(k->begin(), k->end());
    }
    if (legKey.empty() ||
        !ConstantTimeEqual(f[4], claimMac(core_.opts.clusterSecret, nonce, legSide, f[2], legKey))) {
      endSetup();
      Logf("node link refused reason=auth addr=%s", peer_.addr.c_str());
      core_.metrics.Refused("auth");
      auto [cec] = co_await ws_->async_close(websocket::close_code::policy_error, kAwait);
      (void)cec;
      CloseSocket(*ws_);
      co_return;
    }
    key = legKey;
    side = 1 - legSide;  // this end stands for the other node's client
    legId = f[2];
    session_ = legKey.substr(0, legKey.find('\n'));
    std::shared_ptr<Endpoint> waiting = hub_.Claim(legKey, legSide, legId);
    if (!waiting) {
      endSetup();
      Logf("node link for a leg gone share=%s addr=%s", session_.c_str(), peer_.addr.c_str());
      static const std::string kGone = "gone";
      auto [gec, gn] = co_await ws_->async_write(asio::buffer(kGone), kAwait);
      (void)gn;
      if (!gec) {
        auto [cec] = co_await ws_->async_close(websocket::close_code::normal, kAwait);
        (void)cec;
      }
      CloseSocket(*ws_);
      co_return;
    }
    endSetup();
    pair_ = joinLink(waiting);
    // The leg may live on another of this node's threads: only the pair
    // refers to it from here on.
    waiting.reset();
    Logf("relay linked share=%s side=%s node=%s", session_.c_str(), legSide == 0 ? "sender" : "receiver",
         peer_.addr.c_str());
    co_await linked(self, "ready " + readyMac(core_.opts.clusterSecret, nonce, legId));
  }

 private:
  void setClientOptions() {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(5);
    to.idle_timeout = core_.opts.relayIdle;
    to.keep_alive_pings = true;
    ws_->set_option(to);
    ws_->read_message_max(protocol::kMaxControlMessage);
    ws_->auto_fragment(false);
  }

  // The executor of the other side's connection when it has come here
  // already (Hub::Arrive) on another thread and this connection can follow
  // it there: a plain TCP
  // connection (a TLS session cannot change threads) that the client has
  // sent nothing beyond its greeting yet, so that no byte is held in the
  // stream that moveTo() leaves behind.
  std::optional<asio::any_io_executor> otherSideHome() {
    auto to = hub_.Arrive(key, side, this, ws_->get_executor());
    if (!to) {
      arrived_ = true;
      return std::nullopt;
    }
#if !defined(_WIN32)
    if constexpr (std::is_same_v<Stream, ReplayStream<PlainStream>>) {
      if (readAhead_ || &asio::query(*to, asio::execution::context) ==
                            &asio::query(ws_->get_executor(), asio::execution::context)) {
        return std::nullopt;
      }
      return to;
    }
#endif
    return std::nullopt;
  }

  // Moves the connection to the executor `to`: its socket, the bytes read
  // before the upgrade and not yet taken, and its timers. The WebSocket
  // stream is made anew there (serve() takes it up); nothing of the
  // connection stays bound to the old thread. Runs while no operation of
  // the connection is pending. False when the socket cannot move: the
  // connection then stays where it is.
  bool moveTo(const asio::any_io_executor& to) {
#if !defined(_WIN32)
    if constexpr (std::is_same_v<Stream, ReplayStream<PlainStream>>) {
      beast::error_code ec;
      auto& sock = ws_->next_layer().next_layer().socket();
      auto protocol = sock.local_endpoint(ec).protocol();
      if (ec) return false;
      auto fd = sock.release(ec);
      if (ec) return false;
      tcp::socket moved(to);
      moved.assign(protocol, fd, ec);
      if (ec) {
        sock.assign(protocol, fd, ec);
        if (ec) ::close(fd);
        return false;
      }
      beast::flat_buffer early = ws_->next_layer().TakeEarly();
      ws_.reset();
      ws_.emplace(Stream(PlainStream(std::move(moved)), std::move(early)));
      for (auto* t : {&wake_, &timer_, &quiet_, &shareEnd_}) *t = asio::steady_timer(to);
      wake_.expires_at(SteadyClock::time_point::max());
      core_.metrics.relayMoved++;
      return true;
    }
#endif
    (void)to;
    return false;
  }

  void setTimeouts() {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = kLinkSetup;
    to.idle_timeout = core_.opts.relayIdle;
    to.keep_alive_pings = true;
    ws_->set_option(to);
    ws_->auto_fragment(false);
  }

  // Closes the socket unless endSetup() comes first.
  void armSetupDeadline(Duration limit) {
    auto self = this->shared_from_this();
    timer_.expires_after(limit);
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->greeted_) CloseSocket(*self->ws_);
    });
  }
  void endSetup() {
    greeted_ = true;
    timer_.cancel();
  }

  // The pair of a link and the local leg it came for.
  std::shared_ptr<RelayPair> joinLink(const std::shared_ptr<Endpoint>& local) {
    auto self = this->shared_from_this();
    auto pair = side == 0 ? std::make_shared<RelayPair>(core_.metrics, self, local)
                          : std::make_shared<RelayPair>(core_.metrics, local, self);
    core_.metrics.relayCrossNode++;
    local->Paired(pair);
    return pair;
  }

  // A link whose pair is made: passes messages until either end is done.
  // `answer` is the accepting node's last greeting message.
  asio::awaitable<void> linked(std::shared_ptr<RelayConn> self, std::string answer) {
    ws_->read_message_max(0);  // the relay's own limit, in readPiece
    asio::co_spawn(ws_->get_executor(), reader(self), asio::detached);
    if (!answer.empty()) {
      ws_->text(true);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(answer), kAwait);
      (void)n;
      if (ec) {
        pair_->Abort();
        stop();
        co_return;
      }
    }
    co_await writer();
    stop();
  }

  // Opens the link to the node where the other side's leg `to` waits and
  // claims it; false when that failed (the leg is gone, or the node cannot
  // be reached or is not one of ours).
  asio::awaitable<bool> dialLink(WaitingLeg to, std::string legKey, int legSide, std::string session) {
    link_ = true;
    key = std::move(legKey);
    side = legSide;
    legId = to.id;
    session_ = std::move(session);
    peer_.addr = to.node;
    std::string host, port;
    if (!SplitHostPort(to.node, host, port)) co_return false;
    auto& sock = beast::get_lowest_layer(*ws_);
    armSetupDeadline(kLinkSetup);
    tcp::resolver resolver(ws_->get_executor());
    auto [rec, found] = co_await resolver.async_resolve(host, port, kAwait);
    beast::error_code ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await sock.async_connect(found, kAwait);
    if (!ec) {
      sock.socket().set_option(tcp::no_delay(true), ec);
      if (core_.opts.tcpBuffer > 0) {
        sock.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(core_.opts.tcpBuffer)), ec);
        sock.socket().set_option(asio::socket_base::receive_buffer_size(static_cast<int>(core_.opts.tcpBuffer)), ec);
      }
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        std::tie(ec) = co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
      }
    }
    if (!ec) {
      setTimeouts();
      ws_->read_message_max(kLinkGreetingMax);
      std::tie(ec) = co_await ws_->async_handshake(to.node, kNodeLinkPath, kAwait);
    }
    std::string nonce;
    beast::flat_buffer buf;
    if (!ec) std::tie(ec, std::ignore) = co_await ws_->async_read(buf, kAwait);
    if (!ec) {
      auto f = fields(beast::buffers_to_string(buf.data()));
      if (f.size() == 2 && f[0] == "challenge" && !f[1].empty()) nonce = f[1];
    }
    if (!nonce.empty()) {
      std::string claim = "claim " + std::to_string(side) + " " + legId + " " + Base64URLEncode(AsBytes(key)) + " " +
                          claimMac(core_.opts.clusterSecret, nonce, side, legId, key);
      ws_->text(true);
      std::tie(ec, std::ignore) = co_await ws_->async_write(asio::buffer(claim), kAwait);
      buf.clear();
      if (!ec) std::tie(ec, std::ignore) = co_await ws_->async_read(buf, kAwait);
    }
    endSetup();
    std::string why;
    if (ec) {
      why = ec.message();
    } else if (nonce.empty()) {
      why = "no challenge";
    } else {
      std::string answer = beast::buffers_to_string(buf.data());
      auto f = fields(answer);
      if (f.size() == 2 && f[0] == "ready" &&
          ConstantTimeEqual(f[1], readyMac(core_.opts.clusterSecret, nonce, legId))) {
        co_return true;
      }
      why = answer == "gone" ? "the leg is gone" : "refused";
    }
    Logf("node link failed share=%s node=%s reason=%s", session_.c_str(), LogText(to.node).c_str(), why.c_str());
    CloseSocket(*ws_);
    co_return false;
  }

  // Takes this leg out of the wait; false when it no longer waits (it has
  // been paired or replaced meanwhile).
  bool withdraw() {
    if (core_.legs) {
      auto r = core_.legs->Withdraw(key, side, legId);
      if (!r) Logf("relay leg directory failed share=%s: %s", session_.c_str(), r.error().Message().c_str());
    }
    return hub_.Withdraw(this);
  }

  // A cluster node's meeting with the other side (see the top of this file).
  asio::awaitable<void> meet(std::shared_ptr<RelayConn> self) {
    auto over = [this] { return stopped_ || readerDone_ || !endCode_.empty() || pair_; };
    for (int attempt = 0; attempt < kMeetAttempts && !over(); attempt++) {
      // Claimable here before its record can be seen by anyone.
      hub_.Wait(self);
      auto met = core_.legs->MeetOrWait(key, side, WaitingLeg{core_.advertise, legId}, core_.opts.relayTimeout);
      if (met && !*met) {
        meeting_ = false;
        if (over() || expired_) {
          withdraw();
          if (endCode_.empty()) endCode_ = "timeout";
          wake_.cancel();
        }
        co_return;
      }
      if (!hub_.Withdraw(this)) co_return;  // replaced meanwhile
      if (!met) {
        Logf("relay leg directory failed share=%s: %s", session_.c_str(), met.error().Message().c_str());
        break;
      }
      WaitingLeg other = std::move(**met);
      if (other.node == core_.advertise) {
        if (auto ep = hub_.Claim(key, 1 - side, other.id)) {
          meeting_ = false;
          Hub::Join(core_.metrics, self, ep);
          co_return;
        }
        continue;
      }
      // Nodes that serve TLS link over TLS too: a node serves either TLS or
      // plain connections, so a link is of this connection's own kind.
#if TOLVEK_NODE_LINKS
      constexpr bool tls = std::is_same_v<Stream, TlsStream> || std::is_same_v<Stream, ReplayStream<TlsStream>>;
      bool linked = co_await linkTo<std::conditional_t<tls, TlsStream, PlainStream>>(self, other);
#else
      bool linked = false;
#endif
      if (linked) {
        meeting_ = false;
        co_return;
      }
    }
    meeting_ = false;
    if (!over()) endCode_ = "timeout";
    wake_.cancel();
  }

  // Links this leg with `other` on another node; false when that failed.
  template <class LinkStream>
  asio::awaitable<bool> linkTo(std::shared_ptr<RelayConn> self, const WaitingLeg& other) {
    std::shared_ptr<RelayConn<LinkStream>> link;
    if constexpr (std::is_same_v<LinkStream, TlsStream>) {
      if (!core_.linkTls) co_return false;
      link = std::make_shared<RelayConn<LinkStream>>(
          core_, websocket::stream<LinkStream>(ws_->get_executor(), *core_.linkTls), Peer{});
    } else {
      link = std::make_shared<RelayConn<LinkStream>>(core_, websocket::stream<LinkStream>(ws_->get_executor()), Peer{});
    }
    if (!co_await link->dialLink(other, key, 1 - side, session_)) co_return false;
    link->pair_ = link->joinLink(self);
    Logf("relay linked share=%s side=%s node=%s", session_.c_str(), side == 0 ? "sender" : "receiver",
         LogText(other.node).c_str());
    asio::co_spawn(ws_->get_executor(), link->linked(link, ""), asio::detached);
    co_return true;
  }

  // Reads the greeting and checks its form; nullopt when the connection is
  // done.
  asio::awaitable<std::optional<ControlMessage>> greet() {
    auto self = this->shared_from_this();
    timer_.expires_after(core_.opts.greetingTimeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->greeted_) CloseSocket(*self->ws_);
    });
    beast::flat_buffer buf;
    ws_->next_layer().CountReads();
    auto [ec, n] = co_await ws_->async_read(buf, kAwait);
    // Whether the stream has taken in more than the greeting's one frame.
    readAhead_ = ws_->next_layer().StopCounting() != frameSize(n);
    greeted_ = true;
    timer_.cancel();
    if (ec) {
      if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
        Logf("relay closed reason=no-greeting addr=%s", peer_.addr.c_str());
      }
      CloseSocket(*ws_);
      co_return std::nullopt;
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
    }
    if (!code.empty()) {
      co_await refuse(code);
      co_return std::nullopt;
    }
    side = msg->Role == protocol::kRoleSender ? 0 : 1;
    key = msg->Session + "\n" + msg->Peer;
    co_return std::move(*msg);
  }

  // The bytes of a client's WebSocket frame with `n` bytes of payload.
  static size_t frameSize(size_t n) { return 2 + 4 + n + (n < 126 ? 0 : n < 65536 ? 2 : 8); }

  // Lets the greeted connection watch its share; false when the share
  // refuses it (the connection is then done).
  asio::awaitable<bool> admit(const ControlMessage& msg) {
    auto self = this->shared_from_this();
    session_ = msg.Session;
    Error err = side == 0 ? core_.registry->WatchRelaySender(msg.Session, msg.Token, self)
                          : core_.registry->WatchRelayReceiver(msg.Session, msg.Peer, msg.Secret, self);
    if (!err.ok()) {
      session_.clear();
      co_await refuse(err.As<ServerError>()->Code);
      co_return false;
    }
    watching_ = true;
    Logf("relay greeted share=%s peer=%s side=%s addr=%s", msg.Session.c_str(), LogText(msg.Peer).c_str(),
         side == 0 ? "sender" : "receiver", peer_.addr.c_str());
    co_return true;
  }

  asio::awaitable<void> refuse(const std::string& code) {
    Logf("relay refused code=%s addr=%s", code.c_str(), peer_.addr.c_str());
    co_await closeWith(code);
  }

  asio::awaitable<void> closeWith(const std::string& code) {
    core_.metrics.Refused(code);
    std::string msg = protocol::ClosedMessage(code);
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(msg), kAwait);
    (void)n;
    if (!ec) {
      auto [cec] = co_await ws_->async_close(websocket::close_code::normal, kAwait);
      (void)cec;
    }
    CloseSocket(*ws_);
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
      bool waiting = beast::get_lowest_layer(*self->ws_).socket().available(aec) > 0;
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
    CloseSocket(*ws_);
    wake_.cancel();
  }

  // Reads the next piece of a message into b: the rest of the message when
  // it fits kPiece bytes, else kPiece bytes of it.
  asio::awaitable<ReadResult> readPiece(MsgBuf& b) {
    b.size = 0;
    b.fin = false;
    b.reserve(kMinBuffer);
    for (;;) {
      if (b.size == b.cap) {
        if (b.cap >= kPiece) break;
        b.reserve(std::min(kPiece, b.cap * 2));
      }
      auto [ec, n] = co_await ws_->async_read_some(asio::buffer(b.data.get() + b.size, b.cap - b.size), kAwait);
      if (ec) co_return ReadResult::kGone;
      if (messageStart_ && ws_->got_text()) {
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
      if (ws_->is_message_done()) {
        b.fin = true;
        messageStart_ = true;
        messageBytes_ = 0;
        break;
      }
    }
    co_return ReadResult::kOk;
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
        CloseSocket(*ws_);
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

  // Passes the other side's messages to this side's client. Small messages
  // that the other side sent together (a file's last data and its end, a
  // report and the next request) leave together: the writer lets the
  // reader hand over what it read with the first one, and holds the socket
  // corked while more wait, so that they reach the client in one segment
  // and wake it once.
  asio::awaitable<void> writer() {
    const int other = 1 - side;
    ws_->binary(true);
    bool corked = false;
    auto take = [&](BufPtr& buf, bool& finished) {
      std::lock_guard lock(pair_->mu);
      auto& d = pair_->dir[other];
      if (pair_->aborted) return false;
      if (!d.filled.empty()) {
        buf = std::move(d.filled.front());
        d.filled.pop_front();
      } else if (d.ended) {
        finished = true;
      }
      return true;
    };
    auto waiting = [&] {
      std::lock_guard lock(pair_->mu);
      return !pair_->dir[other].filled.empty();
    };
    for (;;) {
      BufPtr buf;
      bool finished = false;
      if (!take(buf, finished)) co_return;
      if (finished) break;
      if (!buf) {
        if (corked) corked = cork(false);
        co_await wake_.async_wait(kAwait);
        continue;
      }
      bool more = waiting();
      if (!more && !corked && buf->fin && buf->size <= kTogether) {
        co_await asio::post(ws_->get_executor(), asio::use_awaitable);
        more = waiting();
      }
      if (more && !corked) corked = cork(true);
      auto [ec, n] = co_await ws_->async_write_some(buf->fin, asio::buffer(buf->data.get(), buf->size), kAwait);
      if (!ec && corked && !more && !waiting()) corked = cork(false);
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
        CloseSocket(*ws_);
        co_return;
      }
      core_.metrics.relayBytes += static_cast<int64_t>(buf->size);
      if (link_) core_.metrics.relayCrossNodeBytes += static_cast<int64_t>(buf->size);
      if (buf->fin) core_.metrics.relayMessages++;
      {
        std::lock_guard lock(pair_->mu);
        pair_->dir[other].spare.push_back(std::move(buf));
      }
      pair_->Notify(other);
    }
    // The other side has gone and all it sent is delivered: close this side
    // with a closing handshake, and give its client a moment to answer.
    auto [cec] = co_await ws_->async_close(websocket::close_code::normal, kAwait);
    (void)cec;
    timer_.expires_after(kLinger);
    auto self = this->shared_from_this();
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec) {
        self->stopped_ = true;
        CloseSocket(*self->ws_);
        self->wake_.cancel();
      }
    });
    while (!readerDone_ && !stopped_) co_await wake_.async_wait(kAwait);
    timer_.cancel();
  }

  // Sets or clears TCP_CORK on the client's socket; the state it is in.
  bool cork(bool on) {
#ifdef TCP_CORK
    int v = on ? 1 : 0;
    ::setsockopt(SocketOf(*ws_).native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#endif
    return on;
  }

  Core& core_;
  Hub& hub_;
  std::optional<websocket::stream<Stream>> ws_;  // replaced when the connection moves to another thread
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
  bool link_ = false;         // a link to another node, not a client
  bool meeting_ = false;      // meet() is looking for the other side
  bool expired_ = false;      // the wait's time ran out while meeting
  bool readAhead_ = true;     // the stream holds bytes beyond the greeting
  bool arrived_ = false;      // noted in the hub by otherSideHome()
};

}  // namespace

std::unique_ptr<RelayHub> NewRelayHub() { return std::make_unique<Hub>(); }

template <class Stream>
asio::awaitable<void> RunRelay(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer) {
  auto conn = std::make_shared<RelayConn<Stream>>(core, std::move(ws), std::move(peer));
  co_await conn->Run(std::move(req));
}

template <class Stream>
asio::awaitable<void> RunLegLink(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer) {
  auto conn = std::make_shared<RelayConn<Stream>>(core, std::move(ws), std::move(peer));
  co_await conn->AcceptLink(std::move(req));
}

template asio::awaitable<void> RunRelay(Core&, PlainWs, HttpRequest, Peer);
template asio::awaitable<void> RunRelay(Core&, TlsWs, HttpRequest, Peer);
template asio::awaitable<void> RunLegLink(Core&, PlainWs, HttpRequest, Peer);
template asio::awaitable<void> RunLegLink(Core&, TlsWs, HttpRequest, Peer);

}  // namespace tolvek::server
