#include "client/share.h"

#include <chrono>
#include <thread>

#include "client/link.h"
#include "client/receiver.h"
#include "protocol/control.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace tolvek::client {

namespace {

constexpr auto kRetryStep = std::chrono::milliseconds(200);
// Starts fn on a new task counted in group. fn must not touch anything of
// its starter after it has called group.Done().
template <class F>
void startTask(CompletionGroup& group, F fn) {
  group.Add();
  std::thread(std::move(fn)).detach();
}

}  // namespace

Error Serve(const Context& ctx, const Share& share, Source& source, const ServeOptions& opts) {
  Context child = ctx.WithCancel();
  CompletionGroup group;
  std::unique_ptr<Control> control;
  // Every way out: close the control channel, cancel the child context (which
  // ends keep-alive, relay dials and transfers), wait for every task.
  auto stop = [&](Error err) {
    if (control) (void)control->Close();
    child.Cancel();
    group.Wait();
    return err;
  };

  auto joined = DialSender(child, share);
  if (!joined) return stop(joined.error());
  control = std::move(*joined);

  startTask(group, [&child, &group, c = control.get()] { keepAlive(child, group, *c); });
  if (opts.Online) opts.Online();

  for (;;) {
    auto msg = control->Recv(child);
    if (!msg) {
      if (child.Done()) return stop(child.Err());
      return stop(msg.error());
    }
    if (msg->T == protocol::kKindSignal) {
      if (!protocol::IsRelaySignal(msg->Data)) continue;
      if (opts.Connected) opts.Connected(msg->From);
      startTask(group, [&child, &group, &share, &source, &opts, peer = msg->From] {
        Error err;
        {
          auto relay = DialRelaySender(child, share, peer);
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
      bool admit = opts.Approve ? opts.Approve(msg->Peer) : true;
      ControlMessage answer;
      answer.T = admit ? protocol::kKindApprove : protocol::kKindReject;
      answer.Peer = msg->Peer;
      if (Error err = control->Send(child, std::move(answer)); !err.ok()) return stop(err);
    }
  }
}

Presence::Presence(bool online) : online_(online), changed_(std::make_shared<Signal>()) {}

void Presence::set(bool online) {
  std::lock_guard<std::mutex> lk(mu_);
  if (online == online_) return;
  online_ = online;
  changed_->Fire();
  changed_ = std::make_shared<Signal>();
}

bool Presence::online() {
  std::lock_guard<std::mutex> lk(mu_);
  return online_;
}

Error Presence::wait(const Context& ctx) {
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
  auto joined = DialReceiver(child, parts->baseURL, parts->id, keys->Auth);
  if (!joined) return stop(joined.error());
  control = std::move(joined->control);
  const Ticket ticket = joined->ticket;

  Signal approval;
  if (ticket.Approved) approval.Fire();
  Presence sender(ticket.SenderOnline);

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

  const RelayDialer dial = opts.DialRelay ? opts.DialRelay : RelayDialer(DialRelayReceiver);
  ReceiveState state;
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
                 err.As<LocalError>() != nullptr || err.Is(ErrSenderChanged) ||
                 err.Is(protocol::ErrMalformedRecord);
    if (final) return stop(err);
    attempt++;
    if (child.WaitFor(attempt * kRetryStep)) return stop(child.Cause());
  }
}

}  // namespace tolvek::client
