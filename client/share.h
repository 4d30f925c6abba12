// The two loops that run a link: Serve on the sender's side, Fetch on the
// receiver's side.
//
// Serve, the sender's service loop:
// - It joins the control channel, starts the keep-alive task and calls
//   Online, then reads control messages until its context ends, the server
//   ends the channel, or a broken channel cannot be joined again (below); it
//   never ends by itself after some number of receivers. A first join that
//   fails ends it at once.
// - A "signal" whose data is {"kind":"relay"} starts a receiver task at once
//   (relay dial, then Send) for the peer in "from", with no limit of its
//   own; any other signal or kind is ignored. Two requests of one peer start
//   two tasks.
// - A "peer-joined" with "approved" false is answered "approve" or "reject"
//   (Approve decides; absent, everyone is admitted). While Approve runs no
//   other control message is handled.
// - A failed relay dial or transfer ends only its own task, through
//   Finished; Serve goes on serving.
// - A control channel that breaks without the server ending it (a reset, an
//   end of stream, a failed write or ping) is joined again through the same
//   server address after growing pauses (RejoinPolicy), for as long as the
//   server may keep the share for an absent sender; a channel that breaks
//   again within 30 seconds of a new join goes on with the pauses where they
//   were instead of starting from the first. Running transfers go on
//   meanwhile: their relay connections are their own. Lost and Back tell of
//   the loss and the return. On its return the server names again every
//   receiver still there; a receiver already decided on gets the same answer
//   again without Approve being asked. Serve ends instead when a new join is
//   refused for good (the share is gone, "not-found"; the token is refused,
//   "auth") or when the bound is spent (the last failure); refusals that
//   hold only for a while ("busy", "too-many-connections", "rate-limited",
//   "closed") are tried again within the bound.
// - A "closed" message on an open channel ends Serve with its code, and so
//   does a message that is not JSON.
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
#include "client/engine/files.h"
#include "client/net/net.h"
#include "client/engine/sender.h"
#include "client/engine/transport.h"

namespace tolvek::client {

// How long the server keeps a share whose sender is away, when it is not
// told otherwise; the server does not tell its senders, so a sender that
// lost its control channel tries to join again for this long.
constexpr auto kSenderGrace = std::chrono::minutes(5);

// How Serve joins a broken control channel again.
struct RejoinPolicy {
  // The pause before the first new join; it doubles after each failed join,
  // up to MaxPause. Each pause is drawn from the upper half of its value, so
  // that senders cut off together do not all come back at the same moment.
  Clock::duration FirstPause = std::chrono::milliseconds(250);
  Clock::duration MaxPause = std::chrono::seconds(5);
  // How long after the loss new joins are tried.
  Clock::duration Bound = kSenderGrace;
};

// The pause before the n-th new join after a loss (n from 1): FirstPause
// doubled n-1 times, at most MaxPause, times (1 + unit) / 2 for a unit in
// [0, 1] (the random part).
Clock::duration RejoinPause(const RejoinPolicy& policy, int n, double unit);

using SenderRelayDialer = std::function<Result<std::shared_ptr<Transport>>(
    const Context&, const Share&, std::string_view peer)>;

struct ServeOptions {
  SendOptions Send;
  // The time limits of the control channel and of the default relay dials.
  NetTimings Net;
  // Called once, when the sender's control channel is joined.
  std::function<void()> Online;
  // Called on Serve's own task when the control channel broke and Serve
  // starts to join it again, with the failure; then Back once it is joined
  // again (not when Serve ends first).
  std::function<void(const Error& cause)> Lost;
  std::function<void()> Back;
  RejoinPolicy Rejoin;
  // Opens the relay for one receiver; absent means DialRelaySender with Net.
  SenderRelayDialer DialRelay;
  // Whether a waiting receiver may start; absent admits everyone. Runs on
  // Serve's own task; no control message is handled meanwhile. Asked at
  // most once per receiver.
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
// ServerError for a "closed" message or a refused new join; the last
// failure when joining again took longer than the bound). Every receiver
// task has called Finished before Serve returns.
Error Serve(const Context& ctx, const Share& share, Source& source, const ServeOptions& opts);

using RelayDialer = std::function<Result<std::shared_ptr<Transport>>(
    const Context&, std::string_view baseURL, std::string_view shareID, const Ticket&)>;

struct FetchOptions {
  std::string Password;
  // Handed to every attempt of Receive; called on Fetch's own task.
  std::function<void(int index, int64_t bytes)> Progress;
  // How many failed attempts may be followed by another (0 or less: one attempt).
  int Retries = 0;
  // Opens the relay for an attempt; absent means DialRelayReceiver with Net.
  RelayDialer DialRelay;
  // The time limits of the control channel and of the default relay dials.
  NetTimings Net;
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
class presence {
 public:
  explicit presence(bool online);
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
