// The two loops that run a link: Serve on the sender's side, Fetch on the
// receiver's side.
//
// Serve, the sender's service loop:
// - It joins the control channel, starts the keep-alive task and calls
//   Online, then reads control messages until its context ends or the
//   channel fails; it never ends by itself after some number of receivers.
// - A "signal" whose data is {"kind":"relay"} starts a receiver task at once
//   (relay dial, then Send) for the peer in "from", with no limit of its
//   own; any other signal or kind is ignored. Two requests of one peer start
//   two tasks.
// - A "peer-joined" with "approved" false is answered "approve" or "reject"
//   (Approve decides; absent, everyone is admitted). While Approve runs no
//   other control message is handled.
// - A failed relay dial or transfer ends only its own task, through
//   Finished; Serve goes on serving.
// - On every way out it closes the control channel, cancels its child
//   context (ending keep-alive, relay dials and transfers) and waits for
//   every task, so each started task has called Finished once.
//
// Fetch, the receiver's session:
// - It derives the keys from the link, joins the control channel (a wrong
//   password is refused there), waits for the sender's approval, and then,
//   for each attempt, waits for the sender to be online, asks for a relay,
//   dials it and runs Receive. One receive state carries over from attempt
//   to attempt, so a retry asks only for what is still missing.
// - An attempt that fails is followed by another after a pause that grows
//   by 200 ms per attempt, up to Retries more attempts; these failures end
//   Fetch at once instead: the end of its context, a failure of the local
//   files (LocalError), the sender's cancel record (CancelError), an offer
//   that changed between attempts, and a malformed record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "client/files.h"
#include "client/net.h"
#include "client/sender.h"
#include "client/transport.h"

namespace tolvek::client {

struct ServeOptions {
  SendOptions Send;
  // Called once, when the sender's control channel is joined.
  std::function<void()> Online;
  // Whether a waiting receiver may start; absent admits everyone. Runs on
  // Serve's own task; no control message is handled meanwhile.
  std::function<bool(const std::string& peer)> Approve;
  // Called exactly once per started receiver task, from that task, with the
  // transfer's error (empty on success). Must be safe for concurrent calls.
  std::function<void(const std::string& peer, const Error& err)> Finished;
  // Called on Serve's own task for every relay request, just before its
  // receiver task starts (a receiver that reconnects asks again).
  std::function<void(const std::string& peer)> Connected;
};

// Returns only when it stops, always with an error: the context's error when
// the caller's context ended, else the control channel's failure (a
// ServerError for a "closed" message). Every receiver task has called
// Finished before Serve returns.
Error Serve(const Context& ctx, const Share& share, Source& source, const ServeOptions& opts);

using RelayDialer = std::function<Result<std::shared_ptr<Transport>>(
    const Context&, std::string_view baseURL, std::string_view shareID, const Ticket&)>;

struct FetchOptions {
  std::string Password;
  // Handed to every attempt of Receive; called on Fetch's own task.
  std::function<void(int index, int64_t bytes)> Progress;
  // How many failed attempts may be followed by another (0 or less: one attempt).
  int Retries = 0;
  // Opens the relay for an attempt; absent means DialRelayReceiver.
  RelayDialer DialRelay;
  // Told, on Fetch's own task, each time the fetch starts to wait for the
  // sender: for its approval, or (before an attempt) for it to come online.
  // expiresAt is when the link ends, or the unset time when the server did
  // not say.
  enum class Wait { approval, senderOffline };
  std::function<void(Wait what, std::chrono::system_clock::time_point expiresAt)> Waiting;
};

// Empty when every file arrived; else the error that ended the last attempt
// (see the rules at the top of this file).
Error Fetch(const Context& ctx, std::string_view link, Sink& sink, FetchOptions opts);

// Whether the sender is online, written by the control reader and waited on
// by Fetch's own task. Every change wakes every task waiting at that moment.
class Presence {
 public:
  explicit Presence(bool online);
  void set(bool online);
  // The last known state.
  bool online();
  // Success as soon as the sender is online; the context's error if it ends first.
  Error wait(const Context& ctx);

 private:
  std::mutex mu_;
  bool online_;
  std::shared_ptr<Signal> changed_;
};

}  // namespace tolvek::client
