// The control channel: greetings, join replies, admission and signals.
//
// Each connection runs on its own strand: a reader (this coroutine), a
// writer that sends queued messages one at a time, and a watchdog for the
// greeting deadline, silence and stalled writes. The registry talks to the
// connection only through Deliver and End, which post onto the strand.
#include "base/text.h"
#include "server/control_queue.h"
#include "server/log.h"
#include "protocol/control.h"
#include "server/net.h"

namespace tolvek::server {

using protocol::ControlMessage;
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kWriteTimeout = std::chrono::seconds(30);
// What a client may send on its control channel: a burst of four seconds'
// worth, then -control-read-rate; beyond it the connection is read more
// slowly. Clients send a few small messages a minute, so only a flood ever
// waits, and it cannot take the network threads from everyone else.
constexpr double kReadBurstSeconds = 4;
// How long the closing handshake after "closed" may take before the socket
// is closed anyway.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

template <class Stream>
class ControlConn final : public Mailbox, public std::enable_shared_from_this<ControlConn<Stream>> {
 public:
  ControlConn(Core& core, websocket::stream<Stream> ws, Peer peer)
      : core_(core), ws_(std::move(ws)), peer_(std::move(peer)), wake_(ws_.get_executor()),
        tick_(ws_.get_executor()), queue_(static_cast<size_t>(core.opts.controlQueueBytes)) {
    wake_.expires_at(SteadyClock::time_point::max());
  }

  // Both run at once when called on the connection's own thread, and are
  // posted to it otherwise. Posting from the connection's own thread would
  // let a message posted meanwhile from another thread overtake it (Asio
  // queues a thread's own posts privately until its handler returns), so a
  // "sender-online" could reach a receiver before its join reply.
  void Deliver(std::string json) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), json = std::move(json)]() mutable {
      self->enqueue(std::move(json), false, false);
    });
  }

  void DeliverSignal(std::string json) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), json = std::move(json)]() mutable {
      self->enqueue(std::move(json), true, false);
    });
  }

  void End(std::string code) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), code = std::move(code)] {
      self->finish(code);
    });
  }

  void Drop(std::string reason) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), reason = std::move(reason)] {
      self->drop(reason);
    });
  }

  asio::awaitable<void> Run(HttpRequest req) {
    auto self = this->shared_from_this();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(5);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(protocol::kMaxControlMessage);
    ws_.auto_fragment(false);
    auto [aec] = co_await ws_.async_accept(req, kAwait);
    if (aec) co_return;
    core_.metrics.controlConnections++;
    lastRead_ = SteadyClock::now();
    greetBy_ = lastRead_ + core_.opts.greetingTimeout;
    asio::co_spawn(ws_.get_executor(), writer(self), asio::detached);
    asio::co_spawn(ws_.get_executor(), watchdog(self), asio::detached);

    beast::flat_buffer buf;
    asio::steady_timer pause(ws_.get_executor());
    const double rate = static_cast<double>(core_.opts.controlReadRate);
    const double burst = rate * kReadBurstSeconds;
    double allowance = burst;
    auto refilled = SteadyClock::now();
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, kAwait);
      if (ec) break;
      lastRead_ = SteadyClock::now();
      if (rate > 0) {
        allowance = std::min(burst, allowance + std::chrono::duration<double>(lastRead_ - refilled).count() * rate);
        refilled = lastRead_;
        allowance -= static_cast<double>(n);
        if (allowance < 0) {
          pause.expires_after(std::chrono::milliseconds(static_cast<int64_t>(-allowance / rate * 1000) + 1));
          co_await pause.async_wait(kAwait);
        }
      }
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (closing_) continue;  // the final message is on its way
      handle(text);
    }
    leave();
    done_ = true;
    wake_.cancel();
    tick_.cancel();
    CloseSocket(ws_);
    core_.metrics.controlConnections--;
  }

 private:
  void handle(const std::string& text) {
    auto msg = protocol::ControlMessage::Decode(text);
    if (!msg) {
      finish("bad-request");
      return;
    }
    if (role_.empty()) {
      greet(*msg);
      return;
    }
    const std::string& t = msg->T;
    if (t == protocol::kKindPing) return;
    if (role_ == protocol::kRoleSender && (t == protocol::kKindApprove || t == protocol::kKindReject)) {
      Logf("control %s share=%s peer=%s", t.c_str(), session_.c_str(), LogText(msg->Peer).c_str());
      core_.registry->Decide(session_, this, msg->Peer, t == protocol::kKindApprove);
      return;
    }
    if (role_ == protocol::kRoleReceiver && t == protocol::kKindSignal) {
      if (msg->Data.size() > kMaxSignalData) {
        core_.metrics.signalsDropped++;
        Logf("control signal dropped share=%s peer=%s reason=too-large", session_.c_str(), peerId_.c_str());
        return;
      }
      bool sent = core_.registry->Signal(session_, peerId_, msg->Data);
      (sent ? core_.metrics.signalsForwarded : core_.metrics.signalsDropped)++;
      Logf("control signal share=%s peer=%s forwarded=%d", session_.c_str(), peerId_.c_str(), sent ? 1 : 0);
      return;
    }
    // Other kinds are ignored, so that newer clients can add some.
  }

  void greet(const ControlMessage& m) {
    if (m.T != protocol::kKindHello || (m.Role != protocol::kRoleSender && m.Role != protocol::kRoleReceiver)) {
      finish("bad-request");
      return;
    }
    if (m.Session.empty()) {
      finish("not-found");
      return;
    }
    auto self = this->shared_from_this();
    if (m.Role == protocol::kRoleSender) {
      Error err = core_.registry->JoinSender(m.Session, m.Token, self);
      if (!err.ok()) {
        refused(m, err);
        return;
      }
    } else {
      auto peer = core_.registry->JoinReceiver(m.Session, m.Auth, self);
      if (!peer) {
        refused(m, peer.error());
        return;
      }
      peerId_ = *peer;
    }
    role_ = m.Role;
    session_ = m.Session;
    Logf("control joined role=%s share=%s%s%s addr=%s", role_.c_str(), session_.c_str(),
         peerId_.empty() ? "" : " peer=", peerId_.c_str(), peer_.addr.c_str());
  }

  void refused(const ControlMessage& m, const Error& err) {
    const auto* se = err.As<ServerError>();
    if (!se) {
      // The server failed, not the request: the client tries again.
      Logf("control refused role=%s share=%s reason=%s addr=%s", LogText(m.Role).c_str(), LogText(m.Session).c_str(),
           LogText(err.Message()).c_str(), peer_.addr.c_str());
      drop("store-unavailable");
      return;
    }
    std::string code = se->Code;
    Logf("control refused role=%s share=%s code=%s addr=%s", LogText(m.Role).c_str(), LogText(m.Session).c_str(),
         code.c_str(), peer_.addr.c_str());
    finish(code);
  }

  void leave() {
    if (role_ != protocol::kRoleSender && role_ != protocol::kRoleReceiver) return;
    if (role_ == protocol::kRoleSender) {
      core_.registry->LeaveSender(session_, this);
    } else {
      core_.registry->LeaveReceiver(session_, peerId_);
    }
    Logf("control left role=%s share=%s%s%s", role_.c_str(), session_.c_str(), peerId_.empty() ? "" : " peer=",
         peerId_.c_str());
    role_ = "left";
  }

  // Ends the connection's purpose: "closed" with the code, then close.
  void finish(const std::string& code) {
    if (closing_ || done_) return;
    core_.metrics.Refused(code);
    enqueue(protocol::ClosedMessage(code), false, true);
  }

  // Closes the connection without "closed", as if the network broke.
  void drop(const std::string& reason) {
    if (closing_ || done_) return;
    Logf("control closed share=%s%s%s reason=%s", session_.c_str(), peerId_.empty() ? "" : " peer=", peerId_.c_str(),
         LogText(reason).c_str());
    closing_ = true;
    CloseSocket(ws_);
  }

  void enqueue(std::string json, bool droppable, bool last) {
    if (closing_ || done_) return;
    switch (queue_.Push(std::move(json), droppable, last)) {
      case ControlQueue::Pushed::kQueued:
        break;
      case ControlQueue::Pushed::kDropped:
        core_.metrics.signalsOverBudget++;
        if (!droppedSaid_) {
          Logf("control signals dropped share=%s reason=queue-full", session_.c_str());
          droppedSaid_ = true;
        }
        return;
      case ControlQueue::Pushed::kOverflow:
        Logf("control closed share=%s%s%s reason=queue-full queued=%zu", session_.c_str(),
             peerId_.empty() ? "" : " peer=", peerId_.c_str(), queue_.Bytes());
        core_.metrics.controlOverflows++;
        closing_ = true;
        CloseSocket(ws_);
        return;
    }
    if (last) closing_ = true;
    wake_.cancel();
  }

  asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<ControlConn> self) {
    while (!done_) {
      if (queue_.Empty()) {
        droppedSaid_ = false;
        co_await wake_.async_wait(kAwait);
        continue;
      }
      ControlQueue::Out out = queue_.Pop();
      ws_.text(true);
      writeStarted_ = SteadyClock::now();
      writing_ = true;
      auto [ec, n] = co_await ws_.async_write(asio::buffer(out.json), kAwait);
      (void)n;
      writing_ = false;
      if (ec) {
        CloseSocket(ws_);
        co_return;
      }
      if (out.last) {
        // The client closes on "closed"; a closing handshake would only wait.
        leave();
        // A client that does not answer the closing handshake is cut off.
        closeBy_ = SteadyClock::now() + kCloseTimeout;
        auto [cec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
        (void)cec;
        CloseSocket(ws_);
        co_return;
      }
    }
  }

  asio::awaitable<void> watchdog([[maybe_unused]] std::shared_ptr<ControlConn> self) {
    auto period = std::min(core_.opts.greetingTimeout, core_.opts.controlIdle) / 4;
    period = std::clamp<Duration>(period, Duration(10), Duration(1000));
    while (!done_) {
      tick_.expires_after(period);
      co_await tick_.async_wait(kAwait);
      if (done_) break;
      auto now = SteadyClock::now();
      if (writing_ && now - writeStarted_ > kWriteTimeout) {
        Logf("control closed share=%s reason=write-timeout", session_.c_str());
        CloseSocket(ws_);
        break;
      }
      if (closing_) {
        if (now >= closeBy_) {
          CloseSocket(ws_);
          break;
        }
        continue;
      }
      if (role_.empty() && now >= greetBy_) {
        Logf("control closed reason=no-greeting addr=%s", peer_.addr.c_str());
        finish("timeout");
      } else if (!role_.empty() && now - lastRead_ >= core_.opts.controlIdle) {
        Logf("control closed share=%s reason=idle", session_.c_str());
        finish("timeout");
      }
    }
  }

  Core& core_;
  websocket::stream<Stream> ws_;
  Peer peer_;
  asio::steady_timer wake_;
  asio::steady_timer tick_;
  ControlQueue queue_;
  bool closing_ = false;  // the final message is queued
  bool droppedSaid_ = false;  // the dropping of signals is in the log
  bool done_ = false;     // the reader has ended
  bool writing_ = false;
  SteadyClock::time_point writeStarted_, lastRead_, greetBy_;
  SteadyClock::time_point closeBy_ = SteadyClock::time_point::max();
  std::string role_;  // empty until greeted; "left" after leaving
  std::string session_;
  std::string peerId_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> RunControl(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer) {
  auto conn = std::make_shared<ControlConn<Stream>>(core, std::move(ws), std::move(peer));
  co_await conn->Run(std::move(req));
}

template asio::awaitable<void> RunControl(Core&, PlainWs, HttpRequest, Peer);
template asio::awaitable<void> RunControl(Core&, TlsWs, HttpRequest, Peer);

}  // namespace tolvek::server
