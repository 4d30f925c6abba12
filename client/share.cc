#include "client/share.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "client/net/link.h"
#include "client/engine/receiver.h"
#include "protocol/control.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace tolvek::client {

namespace {

constexpr auto kRetryStep = std::chrono::milliseconds(200);
// A control channel that stayed up this long ended an outage: the pauses
// before new joins start again from the first.
constexpr auto kSteadyChannel = std::chrono::seconds(30);
// Starts fn on a new task counted in group. fn must not touch anything of
// its starter after it has called group.Done().
template <class F>
void startTask(CompletionGroup& group, F fn) {
  group.Add();
  std::thread(std::move(fn)).detach();
}

}  // namespace

Clock::duration RejoinPause(const RejoinPolicy& policy, int n, double unit) {
  Clock::duration pause = policy.FirstPause;
  for (int i = 1; i < n && pause < policy.MaxPause; i++) pause *= 2;
  pause = std::min(pause, policy.MaxPause);
  unit = std::clamp(unit, 0.0, 1.0);
  return std::chrono::duration_cast<Clock::duration>(pause * ((1 + unit) / 2));
}

namespace {

// Refusals of a new join that hold only for a while: the server is full,
// limits this address, or is shutting down while another may take over.
bool refusedForNow(const Error& err) {
  const auto* s = err.As<ServerError>();
  return s && (s->Code == "busy" || s->Code == "too-many-connections" ||
               s->Code == "rate-limited" || s->Code == "closed");
}

// The answers given to waiting receivers, so that a receiver named again
// after a new join gets the same one without asking. A server could name
// ever new receivers; past kMax the oldest answers are forgotten.
class Decisions {
 public:
  std::optional<bool> find(const std::string& peer) const {
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return std::nullopt;
    return it->second;
  }
  void remember(const std::string& peer, bool admit) {
    if (!byPeer_.emplace(peer, admit).second) return;
    order_.push_back(peer);
    if (order_.size() > kMax) {
      byPeer_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr size_t kMax = 4096;
  std::map<std::string, bool> byPeer_;
  std::deque<std::string> order_;
};

}  // namespace

Error Serve(const Context& ctx, const Share& share, Source& source, const ServeOptions& opts) {
  Context child = ctx.WithCancel();
  CompletionGroup group;  // receiver tasks
  std::unique_ptr<Control> control;
  // The keep-alive of the current control channel, with a context of its own
  // so that a broken channel's keep-alive can end while transfers go on.
  std::optional<Context> link;
  CompletionGroup linkGroup;
  auto dropControl = [&] {
    if (control) (void)control->Close();
    if (link) link->Cancel();
    linkGroup.Wait();
    control.reset();
  };
  // Every way out: close the control channel, cancel the child context (which
  // ends keep-alive, relay dials and transfers), wait for every task.
  auto stop = [&](Error err) {
    dropControl();
    child.Cancel();
    group.Wait();
    return err;
  };
  auto startKeepAlive = [&] {
    link.emplace(child.WithCancel());
    linkGroup.Add();
    std::thread([l = *link, &linkGroup, c = control.get()] {
      CompletionGroup pings;
      pings.Add();
      keepAlive(l, pings, *c);
      // A ping that could not go out leaves a channel that may never say so
      // by itself: close it, so that the reader notices.
      if (!l.Done()) (void)c->Close();
      linkGroup.Done();
    }).detach();
  };

  std::minstd_rand jitter(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A channel that breaks again soon after a new join is the same outage:
  // the pauses go on growing from where they were, so that a server that
  // takes each join and drops it at once is not joined again and again.
  Clock::time_point joinedAt = Clock::now();
  int attempts = 0;  // new joins tried in the current outage
  // Joins the control channel again after a loss: success, or what ends Serve.
  auto rejoin = [&](const Error& cause) -> Error {
    dropControl();
    if (opts.Lost) opts.Lost(cause);
    const Clock::time_point giveUpAt = Clock::now() + opts.Rejoin.Bound;
    if (Clock::now() - joinedAt >= kSteadyChannel) attempts = 0;
    Error last = cause;
    for (int& n = attempts;;) {
      n = std::min(n + 1, 64);
      Clock::time_point at = std::min(Clock::now() + RejoinPause(opts.Rejoin, n, unit(jitter)), giveUpAt);
      if (child.WaitUntil(at)) return child.Err();
      auto joined = DialSender(child, share, opts.Net);
      if (joined) {
        control = std::move(*joined);
        joinedAt = Clock::now();
        startKeepAlive();
        if (opts.Back) opts.Back();
        return Error();
      }
      if (child.Done()) return child.Err();
      last = joined.error();
      if (last.As<ServerError>() && !refusedForNow(last)) return last;
      if (Clock::now() >= giveUpAt) return last;
    }
  };

  auto joined = DialSender(child, share, opts.Net);
  if (!joined) return stop(joined.error());
  control = std::move(*joined);
  startKeepAlive();
  if (opts.Online) opts.Online();

  const SenderRelayDialer dial =
      opts.DialRelay ? opts.DialRelay
                     : SenderRelayDialer([&net = opts.Net](const Context& c, const Share& s, std::string_view peer) {
                         return DialRelaySender(c, s, peer, net);
                       });
  Decisions decisions;
  for (;;) {
    auto msg = control->Recv(child);
    if (!msg) {
      if (child.Done()) return stop(child.Err());
      if (!control->Broken()) return stop(msg.error());
      if (Error err = rejoin(msg.error()); !err.ok()) return stop(err);
      continue;
    }
    if (msg->T == protocol::kKindSignal) {
      if (!protocol::IsRelaySignal(msg->Data)) continue;
      if (opts.Connected) opts.Connected(msg->From);
      startTask(group, [&child, &group, &share, &source, &opts, &dial, peer = msg->From] {
        Error err;
        {
          auto relay = dial(child, share, peer);
          if (!relay) {
            err = relay.error();
          } else {
            err = Send(child, std::move(*relay), share.Keys.Session, source, opts.Send);
          }
        }
        if (opts.Finished) opts.Finished(peer, err);
        group.Done();
      });
    } else if (msg->T == protocol::kKindPeerJoined && msg->Approved.has_value() && !*msg->Approved) {
      std::optional<bool> admit = decisions.find(msg->Peer);
      if (!admit) {
        admit = opts.Approve ? opts.Approve(msg->Peer) : true;
        decisions.remember(msg->Peer, *admit);
      }
      ControlMessage answer;
      answer.T = *admit ? protocol::kKindApprove : protocol::kKindReject;
      answer.Peer = msg->Peer;
      if (Error err = control->Send(child, std::move(answer)); !err.ok()) {
        if (child.Done()) return stop(child.Err());
        if (!control->Broken()) return stop(err);
        // The server names the receiver again after the new join.
        if (Error lost = rejoin(err); !lost.ok()) return stop(lost);
      }
    }
  }
}

presence::presence(bool online) : online_(online), changed_(std::make_shared<Signal>()) {}

void presence::set(bool online) {
  std::lock_guard<std::mutex> lk(mu_);
  if (online == online_) return;
  online_ = online;
  changed_->Fire();
  changed_ = std::make_shared<Signal>();
}

bool presence::online() {
  std::lock_guard<std::mutex> lk(mu_);
  return online_;
}

Error presence::wait(const Context& ctx) {
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (online_) return Error();
      changed = changed_;
    }
    if (Error err = changed->Wait(ctx); !err.ok()) return err;
  }
}

Error Fetch(const Context& ctx, std::string_view link, Sink& sink, FetchOptions opts) {
  auto parts = ParseLink(link);
  if (!parts) return parts.error();
  auto keys = protocol::DeriveKeys(parts->secret, opts.Password);
  if (!keys) return keys.error();

  Context child = ctx.WithCancel();
  CompletionGroup group;
  std::unique_ptr<Control> control;
  auto stop = [&](Error err) {
    if (control) (void)control->Close();
    child.Cancel();
    group.Wait();
    return err;
  };

  // The authentication key is shown to the server only here, so a wrong
  // password is refused here ("auth").
  auto joined = DialReceiver(child, parts->baseURL, parts->id, keys->Auth, opts.Net);
  if (!joined) return stop(joined.error());
  control = std::move(joined->control);
  const Ticket ticket = joined->ticket;

  Signal approval;
  if (ticket.Approved) approval.Fire();
  presence sender(ticket.SenderOnline);

  Control* c = control.get();
  startTask(group, [&child, &group, c] { keepAlive(child, group, *c); });
  startTask(group, [&child, &group, &approval, &sender, c] {
    for (;;) {
      auto msg = c->Recv(child);
      if (!msg) {
        child.Cancel(msg.error());
        break;
      }
      if (msg->T == protocol::kKindApproved) {
        approval.Fire();
      } else if (msg->T == protocol::kKindSenderOnline) {
        sender.set(true);
      } else if (msg->T == protocol::kKindSenderOffline) {
        sender.set(false);
      }
    }
    group.Done();
  });

  if (!approval.Fired() && opts.Waiting) opts.Waiting(FetchOptions::Wait::approval, ticket.ExpiresAt);
  if (!approval.Wait(child).ok()) return stop(child.Cause());

  const RelayDialer dial =
      opts.DialRelay ? opts.DialRelay
                     : RelayDialer([&net = opts.Net](const Context& c, std::string_view base, std::string_view id,
                                                     const Ticket& t) { return DialRelayReceiver(c, base, id, t, net); });
  receiveState state;
  int attempt = 0;
  for (;;) {
    if (opts.Waiting && !sender.online()) opts.Waiting(FetchOptions::Wait::senderOffline, ticket.ExpiresAt);
    Error err = sender.wait(child);
    if (err.ok()) {
      ControlMessage request;
      request.T = protocol::kKindSignal;
      request.Data = protocol::kRelaySignal;
      err = control->Send(child, std::move(request));
    }
    if (err.ok()) {
      auto relay = dial(child, parts->baseURL, parts->id, ticket);
      if (!relay) {
        err = relay.error();
      } else {
        err = Receive(child, std::move(*relay), keys->Session, sink, state, opts.Progress);
      }
    }
    if (err.ok()) return stop(Error());

    if (child.Done()) return stop(child.Cause());
    bool final = attempt >= opts.Retries || err.As<CancelError>() != nullptr ||
                 err.As<LocalError>() != nullptr || err.Is(errSenderChanged) ||
                 err.Is(protocol::ErrMalformedRecord);
    if (final) return stop(err);
    attempt++;
    if (child.WaitFor(attempt * kRetryStep)) return stop(child.Cause());
  }
}

}  // namespace tolvek::client
