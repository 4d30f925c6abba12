// The secure record channel between two peers.
//
// After the handshake every transport message is one sealed record whose
// plaintext is a type byte followed by the body, with no other framing.
// Plaintexts handed to send carry 16 spare bytes behind them, so that the
// record is sealed in place; received records are opened in place in the
// transport's message buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "client/engine/transport.h"
#include "protocol/handshake.h"

namespace tolvek::client {

// One received record. The message buffer is kept whole (opened in place);
// the body is the plaintext behind its type byte.
struct record {
  uint8_t typ = 0;
  Bytes msg;  // the plaintext, type byte included
  ByteView body() const { return ByteView(msg).subspan(1); }
};

// One secure record channel over a transport that it does not own: the flow
// that runs the transfer closes the transport. It is used as its transport
// allows (the relay's: by one task at a time). Sealing a record and sending
// it happen under one lock, so that over a transport that takes sends from
// several tasks at once the records still leave in the order of their
// counters.
class conn {
 public:
  conn(std::shared_ptr<Transport> t, std::unique_ptr<protocol::Cipher> cipher)
      : t_(std::move(t)), cipher_(std::move(cipher)) {}

  // Seals data[0, len) in place and sends it as one message. The caller owns
  // at least len + 16 bytes at data. Returns the transport's error unchanged.
  Error send(const Context& ctx, uint8_t* data, size_t len);
  // The type byte followed by a copy of body.
  Error sendBody(const Context& ctx, uint8_t type, ByteView body = {});
  // The 13-byte position record (type, index, value).
  Error sendPosition(const Context& ctx, uint8_t type, uint32_t index, uint64_t value);
  // Seals two plaintexts (each with 16 spare bytes, as for send) and hands
  // them to the transport together, in this order: records that go out
  // back to back cost one hand-off to the network instead of two.
  Error sendTogether(const Context& ctx, uint8_t* a, size_t alen, uint8_t* b, size_t blen);
  // Waits until every record sent so far has left this process; used before
  // the flow closes the transport right after its last record.
  Error flush(const Context& ctx) { return t_->Flush(ctx); }
  // Gives a received record's buffer back to the transport for reuse.
  void recycle(record&& r) { t_->Recycle(std::move(r.msg)); }
  // A file with more than this left to move is moved in bulk: below it,
  // the hand-offs of bulk would cost more than they gain.
  static constexpr int64_t kBulkBytes = 1 << 20;
  // The next record: the transport's error unchanged, ErrRecordAuth for a
  // record that does not authenticate, ErrMalformedRecord for an empty one.
  Result<record> recv(const Context& ctx);
  // The next record as recv gives it, waiting until `until` at most: none
  // by then is an empty optional (see Transport::RecvUntil).
  Result<std::optional<record>> recvUntil(const Context& ctx, Clock::time_point until);

  // Keeps the transport in bulk (see Transport::Bulk) for the guard's life,
  // when `on`.
  class inBulk {
   public:
    inBulk(conn& c, bool on) : t_(on ? c.t_.get() : nullptr) {
      if (t_) t_->Bulk(true);
    }
    ~inBulk() {
      if (t_) t_->Bulk(false);
    }
    inBulk(const inBulk&) = delete;
    inBulk& operator=(const inBulk&) = delete;

   private:
    Transport* t_;
  };

 private:
  // Opens a received message in place into a record.
  Result<record> open(Bytes msg);
  std::shared_ptr<Transport> t_;
  std::unique_ptr<protocol::Cipher> cipher_;
  std::mutex sendMu_;  // held across sealing and sending one record
};

// A position record's plaintext with its seal room, built on the stack.
struct PositionRecord {
  uint8_t buf[13 + 16];
  PositionRecord(uint8_t type, uint32_t index, uint64_t value);
  static constexpr size_t size = 13;
};

// Sends this side's hello, reads the peer's and derives the record cipher.
// A transport failure is wrapped as "handshake: " + its message; a refused
// hello or a bad session key comes back unchanged.
Result<std::unique_ptr<conn>> handshake(const Context& ctx, std::shared_ptr<Transport> t,
                                       protocol::Role role, ByteView session);

}  // namespace tolvek::client
