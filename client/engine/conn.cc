/*
 * Carries sealed records between two peers. handshake trades hellos over the transport and wraps
 * the cipher it derives in a conn. Outgoing plaintexts are laid out with spare room behind them,
 * sealed where they lie and passed on under sendMu_; incoming messages go through open, which both
 * receive calls share.
 */
#include "client/engine/conn.h"

#include <algorithm>

#include "protocol/records.h"

namespace tolvek::client {

using protocol::kTagSize;

Error conn::send(const Context& ctx, uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lk(sendMu_);
  size_t n = cipher_->Seal(data, len);
  return t_->Send(ctx, ByteView(data, n));
}

Error conn::sendBody(const Context& ctx, uint8_t type, ByteView body) {
  // A 10-byte body gets 1 + 10 + 16 = 27 bytes; send is told 11, and the last 16 are room for the
  // seal.
  Bytes plain(1 + body.size() + kTagSize);
  plain[0] = type;
  if (!body.empty()) std::copy(body.begin(), body.end(), plain.begin() + 1);
  return send(ctx, plain.data(), 1 + body.size());
}

Error conn::sendPosition(const Context& ctx, uint8_t type, uint32_t index, uint64_t value) {
  uint8_t plain[protocol::kPositionRecordSize + kTagSize];
  protocol::PutPosition(plain, type, index, value);
  return send(ctx, plain, protocol::kPositionRecordSize);
}

Error conn::sendTogether(const Context& ctx, uint8_t* a, size_t alen, uint8_t* b, size_t blen) {
  // One lock spans both seals and the hand-off, so no other task's record can take a counter
  // between a and b.
  std::lock_guard<std::mutex> lk(sendMu_);
  ByteView msgs[2];
  msgs[0] = ByteView(a, cipher_->Seal(a, alen));
  msgs[1] = ByteView(b, cipher_->Seal(b, blen));
  return t_->SendAll(ctx, msgs);
}

PositionRecord::PositionRecord(uint8_t type, uint32_t index, uint64_t value) {
  static_assert(size == protocol::kPositionRecordSize);
  protocol::PutPosition(buf, type, index, value);
}

Result<record> conn::recv(const Context& ctx) {
  auto msg = t_->Recv(ctx);
  if (!msg) return msg.error();
  return open(std::move(*msg));
}

Result<std::optional<record>> conn::recvUntil(const Context& ctx, Clock::time_point until) {
  auto msg = t_->RecvUntil(ctx, until);
  if (!msg) return msg.error();
  if (!*msg) return std::optional<record>();
  auto r = open(std::move(**msg));
  if (!r) return r.error();
  return std::optional<record>(std::move(*r));
}

Result<record> conn::open(Bytes msg) {
  record r;
  r.msg = std::move(msg);
  if (Error err = cipher_->Open(r.msg); !err.ok()) return err;
  // A message can authenticate and still hold no type byte. Refusing it here keeps r.msg[0] and
  // the subspan(1) in body() within range.
  if (r.msg.empty()) return protocol::ErrMalformedRecord;
  r.typ = r.msg[0];
  return r;
}

Result<std::unique_ptr<conn>> handshake(const Context& ctx, std::shared_ptr<Transport> t,
                                       protocol::Role role, ByteView session) {
  auto hs = protocol::NewHandshake(role);
  if (!hs) return hs.error();
  // Both sides send before they read, so neither waits for the other to speak first.
  if (Error err = t->Send(ctx, (*hs)->Hello()); !err.ok()) return err.Wrap("handshake: ");
  auto hello = t->Recv(ctx);
  if (!hello) return hello.error().Wrap("handshake: ");
  auto cipher = (*hs)->Finish(session, *hello);
  if (!cipher) return cipher.error();
  return std::make_unique<conn>(std::move(t), std::move(*cipher));
}

}  // namespace tolvek::client
