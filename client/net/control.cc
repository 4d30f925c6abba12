// The control channel: the Control connection, the sender's and the
// receivers' greetings, and the keep-alive.

#include <boost/json.hpp>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "client/net/net.h"
#include "client/net/internal.h"
#include "protocol/control.h"
#include "protocol/wire.h"

namespace tolvek::client {

namespace detail {

// Data that is set but does not parse as JSON fails here before anything is written, so it costs
// the caller an error and not the connection. writeFailed is set only when the write itself fails
// and is not cleared on success: the caller starts it at false.
Error sendControl(const Context& ctx, WsConn& ws, const ControlMessage& msg,
                  Clock::duration writeLimit, bool* writeFailed) {
  if (!msg.Data.empty()) {
    if (auto v = ParseJson(msg.Data); !v) {
      return Error::Wrapping("json: the data of a " + Quote(msg.T) + " message is not JSON: " +
                                 v.error().Message(),
                             v.error());
    }
  }
  std::string json = msg.Encode();
  ws.SetWriteDeadline(writeDeadline(ctx, writeLimit));
  Error err = ws.Write(ctx, AsBytes(json), true);
  if (!err.ok() && writeFailed) *writeFailed = true;
  return err;
}

// Tells two kinds of failure apart: readFailed is set when the connection gave no message, but is
// left alone for text that does not decode and for a "closed" message, after which the caller may
// receive again.
Result<ControlMessage> recvControl(const Context& ctx, WsConn& ws, bool* readFailed) {
  auto m = ws.Read(ctx, 512);
  if (!m) {
    if (readFailed) *readFailed = true;
    return m.error();
  }
  auto cm = ControlMessage::Decode(AsText(m->data));
  if (!cm) return cm.error();
  if (cm->T == protocol::kKindClosed) return NewServerError(cm->Code);
  return cm;
}

}  // namespace detail

Control::Control(std::shared_ptr<detail::WsConn> ws, NetTimings timings)
    : ws_(std::move(ws)), timings_(std::move(timings)) {
  // A server's messages on this channel are small; a larger one would only
  // hold memory.
  ws_->SetReadLimit(protocol::kMaxControlMessage);
}

Control::~Control() {
  if (ws_) ws_->Close();
}

Error Control::Send(const Context& ctx, ControlMessage msg) {
  // Held over both the deadline and the write, so that concurrent senders neither mix their
  // messages nor replace each other's deadline. Recv does not take it, so a waiting Recv holds up
  // no Send.
  std::lock_guard<std::mutex> lk(writeMu_);
  bool writeFailed = false;
  Error err = detail::sendControl(ctx, *ws_, msg, timings_.write, &writeFailed);
  if (writeFailed) broken_ = true;
  return err;
}

Result<ControlMessage> Control::Recv(const Context& ctx) {
  bool readFailed = false;
  auto m = detail::recvControl(ctx, *ws_, &readFailed);
  if (readFailed) broken_ = true;
  return m;
}

Error Control::Close() {
  // No lock is taken here, so closing does not wait for a Send still in progress.
  broken_ = true;
  ws_->Close();
  return Error();
}

namespace {

struct ControlJoin {
  std::unique_ptr<Control> control;
  ControlMessage reply;
};

// Opens the connection, sends the greeting and takes the first message back as the reply. The
// reply's kind is not checked: whatever decodes and is not "closed" counts as joined. Callers fill
// in the role and credentials; the kind is set here.
Result<ControlJoin> dialControl(const Context& ctx, std::string_view baseURL,
                                ControlMessage greeting, const NetTimings& timings) {
  auto ws = detail::dial(ctx, baseURL, protocol::kControlPath, timings);
  if (!ws) return ws.error();
  auto control = std::make_unique<Control>(*ws, timings);
  greeting.T = protocol::kKindHello;
  if (Error e = control->Send(ctx, std::move(greeting)); !e.ok()) {
    (void)control->Close();
    return e;
  }
  auto reply = control->Recv(ctx);
  if (!reply) {
    (void)control->Close();
    return reply.error();
  }
  return ControlJoin{std::move(control), std::move(*reply)};
}

}  // namespace

Result<std::unique_ptr<Control>> DialSender(const Context& ctx, const Share& share,
                                            const NetTimings& timings) {
  ControlMessage hello;
  hello.Role = protocol::kRoleSender;
  hello.Session = share.ID;
  hello.Token = share.SenderToken;
  auto join = dialControl(ctx, share.BaseURL, std::move(hello), timings);
  if (!join) return join.error();
  return std::move(join->control);
}

Result<ReceiverJoin> DialReceiver(const Context& ctx, std::string_view baseURL,
                                  std::string_view shareID, ByteView auth,
                                  const NetTimings& timings) {
  ControlMessage hello;
  hello.Role = protocol::kRoleReceiver;
  hello.Session = std::string(shareID);
  hello.Auth = Base64URLEncode(auth);
  auto join = dialControl(ctx, baseURL, std::move(hello), timings);
  if (!join) return join.error();
  ReceiverJoin out;
  out.control = std::move(join->control);
  out.ticket.Peer = join->reply.Peer;
  out.ticket.Secret = join->reply.Secret;
  // A flag that the server leaves out counts as false.
  out.ticket.Approved = join->reply.Approved.value_or(false);
  out.ticket.SenderOnline = join->reply.SenderOnline.value_or(false);
  // Anything past the year 9999 is not a time this side can represent.
  if (join->reply.ExpiresAt > 0 && join->reply.ExpiresAt < 253402300800) {
    out.ticket.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(join->reply.ExpiresAt));
  }
  return out;
}

void keepAlive(const Context& ctx, CompletionGroup& group, Control& control) {
  // Runs on each way out, so a waiter on the group is released after a failed ping too.
  ScopeExit done([&group] { group.Done(); });
  const Clock::duration period = control.Timings().ping;
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    if (ctx.WaitUntil(next)) return;
    ControlMessage ping;
    ping.T = protocol::kKindPing;
    if (!control.Send(ctx, std::move(ping)).ok()) return;
    // Counted from the planned time, not from now, so that the time each send takes does not add
    // up.
    next += period;
    // Pings missed in a long stall are skipped, not sent in a burst. With a period of 20 s, a ping
    // due at 20 that finishes at 65 leaves next at 40, already past, so it becomes 85.
    if (Clock::time_point now = Clock::now(); next <= now) next = now + period;
  }
}

}  // namespace tolvek::client
