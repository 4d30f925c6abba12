// The relay transport: one WebSocket connection per transfer, joined by the
// server with the other side's, carrying binary messages unchanged.

#include "base/text.h"
#include "client/net/net.h"
#include "client/net/internal.h"
#include "protocol/control.h"
#include "protocol/wire.h"

namespace tolvek::client {

namespace {

const Error errTextOnRelay = Error::New("client: unexpected text message on relay");

// The Transport over a relay connection. Its messages are read ahead and
// written from a queue on the connection's loop, which the transfer's task
// runs in each call, or a helper in bulk (see WsConn's streaming mode):
// Send returns once the message is queued, Recv takes a message that is
// already there when the peer keeps up. No lock of its own.
class wsTransport final : public Transport {
 public:
  explicit wsTransport(std::shared_ptr<detail::WsConn> ws) : ws_(std::move(ws)) {
    ws_->StartStreaming();
  }
  ~wsTransport() override { ws_->Close(); }

  void Close() override { ws_->Close(); }

  Result<std::optional<Bytes>> RecvUntil(const Context& ctx, Clock::time_point until) override {
    auto m = ws_->TakeUntil(ctx, until);
    if (!m) return m.error();
    if (!*m) return std::optional<Bytes>();
    if ((*m)->type != detail::MsgType::kBinary) return errTextOnRelay;
    return std::optional<Bytes>(std::move((*m)->data));
  }

  // Copies the caller's bytes into the send queue as one binary message;
  // no deadline.
  Error Send(const Context& ctx, ByteView msg) override {
    return ws_->Enqueue(ctx, std::span<const ByteView>(&msg, 1));
  }
  Error SendAll(const Context& ctx, std::span<const ByteView> msgs) override {
    return ws_->Enqueue(ctx, msgs);
  }
  Error Flush(const Context& ctx) override { return ws_->Flush(ctx); }
  void Bulk(bool on) override { ws_->SetBulk(on); }
  void Recycle(Bytes buf) override { ws_->Recycle(std::move(buf)); }

 private:
  std::shared_ptr<detail::WsConn> ws_;
};

// A relay connection runs on a loop of its own, so that a transfer's
// messages need no hand-off to the network thread. On Windows a loop of its
// own costs system threads of its own (three a connection, as counted under
// wine), so there the relay stays on the network thread, as in bulk.
#if defined(_WIN32)
constexpr bool kOwnLoop = false;
#else
constexpr bool kOwnLoop = true;
#endif

Result<std::shared_ptr<Transport>> dialRelay(const Context& ctx, std::string_view baseURL,
                                             ControlMessage greeting, const NetTimings& timings) {
  auto dialed = detail::dial(ctx, baseURL, protocol::kRelayPath, timings, kOwnLoop);
  if (!dialed) return dialed.error();
  std::shared_ptr<detail::WsConn> ws = std::move(*dialed);
  ws->SetReadLimit(kMaxMessageSize);
  greeting.T = protocol::kKindHello;
  if (Error e = detail::sendControl(ctx, *ws, greeting, timings.write); !e.ok()) {
    ws->Close();
    return e;
  }
  // No limit of its own: the answer comes, the server ends the wait, or the
  // context does.
  auto answer = detail::recvControl(ctx, *ws);
  if (!answer) {
    ws->Close();
    return answer.error();
  }
  if (answer->T != protocol::kKindReady) {
    ws->Close();
    return Error::New("client: unexpected relay reply " + answer->T);
  }
  ws->SetWriteDeadline(std::nullopt);
  return std::shared_ptr<Transport>(std::make_shared<wsTransport>(std::move(ws)));
}

}  // namespace

Result<std::shared_ptr<Transport>> DialRelaySender(const Context& ctx, const Share& share,
                                                   std::string_view peer,
                                                   const NetTimings& timings) {
  ControlMessage hello;
  hello.Role = protocol::kRoleSender;
  hello.Session = share.ID;
  hello.Token = share.SenderToken;
  hello.Peer = std::string(peer);
  return dialRelay(ctx, share.BaseURL, std::move(hello), timings);
}

Result<std::shared_ptr<Transport>> DialRelayReceiver(const Context& ctx, std::string_view baseURL,
                                                     std::string_view shareID,
                                                     const Ticket& ticket,
                                                     const NetTimings& timings) {
  ControlMessage hello;
  hello.Role = protocol::kRoleReceiver;
  hello.Session = std::string(shareID);
  hello.Peer = ticket.Peer;
  hello.Secret = ticket.Secret;
  return dialRelay(ctx, baseURL, std::move(hello), timings);
}

}  // namespace tolvek::client
