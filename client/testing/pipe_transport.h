// In-process transports for the engine's tests and benchmarks.
//
// NewPipe gives two connected ends of a message pipe with the whole Transport
// contract: boundaries and order kept, one Send and one Recv at a time per
// end, Close from any thread, a pending call that ends with its context
// closes the end, messages larger than the limit refused on receive, and at
// most `capacity` messages in flight per direction, so that Send blocks while
// the peer does not read. With a delay, a message can be received only that
// long after it was sent, as over a long network path.
//
// FaultyTransport wraps one end and breaks it after a given number of
// messages; ScriptedPeer speaks the record layer by hand, so that a test can
// play a misbehaving peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "client/engine/transport.h"
#include "protocol/handshake.h"

namespace tolvek::client {

// "client: pipe closed": a call on an end that is closed, or on a pipe whose
// peer has closed (after the peer's last messages have been read).
extern const Error errPipeClosed;
// "client: message too large": Recv of a message over the limit.
extern const Error errMessageTooLarge;
// "client: pipe broken": what a FaultyTransport returns once it has broken.
extern const Error errPipeBroken;

struct PipeOptions {
  size_t capacity = 16;                  // messages in flight per direction
  size_t maxMessage = kMaxMessageSize;   // larger messages fail Recv
  Clock::duration delay{};               // how long each message travels
};

std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> NewPipe(PipeOptions opts = {});

// Passes calls to `inner` until `recvLimit` messages have been received or
// `sendLimit` sent (a negative limit never breaks); the call after that closes
// `inner` and fails with errPipeBroken, and so does every later call.
class FaultyTransport : public Transport {
 public:
  FaultyTransport(std::shared_ptr<Transport> inner, int recvLimit, int sendLimit);
  void Close() override;
  Result<std::optional<Bytes>> RecvUntil(const Context& ctx, Clock::time_point until) override;
  Error Send(const Context& ctx, ByteView msg) override;

  int Received() const { return received_.load(); }
  int Sent() const { return sent_.load(); }
  bool Broken() const { return broken_.load(); }

 private:
  Error breakNow();
  std::shared_ptr<Transport> inner_;
  const int recvLimit_;
  const int sendLimit_;
  std::atomic<int> received_{0};
  std::atomic<int> sent_{0};
  std::atomic<bool> broken_{false};
};

// One end of a transfer played by hand: it runs the handshake in the given
// role and then sends and receives records of its own making, well-formed
// or not. One task at a time.
class ScriptedPeer {
 public:
  static Result<std::unique_ptr<ScriptedPeer>> Join(const Context& ctx, std::shared_ptr<Transport> t,
                                                   protocol::Role role, ByteView session);

  // Seals and sends one plaintext (type byte first; may be empty).
  Error SendPlain(const Context& ctx, ByteView plaintext);
  // The type byte followed by body.
  Error SendRecord(const Context& ctx, uint8_t type, ByteView body = {});
  // The type byte, the 12-byte position body and then `rest`.
  Error SendPosition(const Context& ctx, uint8_t type, uint32_t index, uint64_t value,
                     ByteView rest = {});
  // Seals the plaintext and flips one bit of the sealed message.
  Error SendTampered(const Context& ctx, ByteView plaintext);
  // Sends bytes as one transport message, unsealed.
  Error SendRaw(const Context& ctx, ByteView msg);

  struct Record {
    uint8_t type = 0;
    Bytes body;
  };
  // Opens the next message; ErrRecordAuth when it does not authenticate,
  // "empty record" as a plain error for an empty plaintext.
  Result<Record> Recv(const Context& ctx);

  Transport& transport() { return *t_; }
  void Close() { t_->Close(); }

 private:
  ScriptedPeer(std::shared_ptr<Transport> t, std::unique_ptr<protocol::Cipher> c)
      : t_(std::move(t)), cipher_(std::move(c)) {}
  std::shared_ptr<Transport> t_;
  std::unique_ptr<protocol::Cipher> cipher_;
};

}  // namespace tolvek::client
