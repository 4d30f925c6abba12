// The relay transport: one WebSocket connection per transfer, joined by the
// server with the other side's, carrying binary messages unchanged.

#include "base/text.h"
#include "client/net.h"
#include "client/net_internal.h"

namespace tolvek::client {

namespace {

constexpr std::string_view kRelayPath = "/api/v1/ws/relay";

const Error errTextOnRelay = Error::New("client: unexpected text message on relay");

// The Transport over a relay connection. No lock of its own: one Send and
// one Recv at a time by the Transport contract; hint_ is Recv's alone.
class wsTransport final : public Transport {
 public:
  explicit wsTransport(std::shared_ptr<detail::WsConn> ws) : ws_(std::move(ws)) {}
  ~wsTransport() override { ws_->Close(); }

  void Close() override { ws_->Close(); }

  // Reads into a buffer with room for one byte more than the previous
  // message, so that a message no longer than it needs no growing.
  Result<Bytes> Recv(const Context& ctx) override {
    auto m = ws_->Read(ctx, static_cast<size_t>(hint_) + 1);
    if (!m) return m.error();
    if (m->type != detail::MsgType::kBinary) return errTextOnRelay;
    hint_ = static_cast<int64_t>(m->data.size());
    return std::move(m->data);
  }

  // Writes the caller's bytes as one binary message, without a deadline.
  Error Send(const Context& ctx, ByteView msg) override { return ws_->Write(ctx, msg, false); }

 private:
  std::shared_ptr<detail::WsConn> ws_;
  int64_t hint_ = 0;
};

Result<std::shared_ptr<Transport>> dialRelay(const Context& ctx, std::string_view baseURL,
                                             ControlMessage greeting) {
  auto dialed = detail::dial(ctx, baseURL, kRelayPath);
  if (!dialed) return dialed.error();
  std::shared_ptr<detail::WsConn> ws = std::move(*dialed);
  ws->SetReadLimit(kMaxMessageSize);
  greeting.T = "hello";
  if (Error e = detail::sendControl(ctx, *ws, greeting); !e.ok()) {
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
  if (answer->T != "ready") {
    ws->Close();
    return Error::New("client: unexpected relay reply " + answer->T);
  }
  ws->SetWriteDeadline(std::nullopt);
  return std::shared_ptr<Transport>(std::make_shared<wsTransport>(std::move(ws)));
}

}  // namespace

Result<std::shared_ptr<Transport>> DialRelaySender(const Context& ctx, const Share& share,
                                                   std::string_view peer) {
  ControlMessage hello;
  hello.Role = "sender";
  hello.Session = share.ID;
  hello.Token = share.SenderToken;
  hello.Peer = std::string(peer);
  return dialRelay(ctx, share.BaseURL, std::move(hello));
}

Result<std::shared_ptr<Transport>> DialRelayReceiver(const Context& ctx, std::string_view baseURL,
                                                     std::string_view shareID,
                                                     const Ticket& ticket) {
  ControlMessage hello;
  hello.Role = "receiver";
  hello.Session = std::string(shareID);
  hello.Peer = ticket.Peer;
  hello.Secret = ticket.Secret;
  return dialRelay(ctx, baseURL, std::move(hello));
}

}  // namespace tolvek::client
