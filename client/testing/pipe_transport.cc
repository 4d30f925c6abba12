/*
 * Connects two transport ends in memory through a pair of crossed lanes: what one end appends to
 * its outgoing lane, the other takes as its incoming one. A lane's mutex guards its queues, flags
 * and counters, and one condition variable serves both readers and writers. Closing an end marks
 * both lanes, which ends blocked calls on either side. On top of this, a wrapper counts successful
 * calls to break at a limit, and a hand-driven peer finishes its handshake in Join before it
 * exchanges records.
 */
#include "client/testing/pipe_transport.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "protocol/records.h"

namespace tolvek::client {

const Error errPipeClosed = Error::New("client: pipe closed");
const Error errMessageTooLarge = Error::New("client: message too large");
const Error errPipeBroken = Error::New("client: pipe broken");

namespace {

// The messages travelling in one direction.
struct lane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> q;
  // Parallel to q: both are pushed, popped and emptied together under mu, so the two front entries
  // belong to the same message.
  std::deque<Clock::time_point> arrives;  // when each message of q may be received
  bool writerClosed = false;  // the sending end closed: the reader drains q, then fails
  bool readerClosed = false;  // the receiving end closed: the writer fails, q is dropped
  int readersWaiting = 0;     // wake-ups are sent only to someone who waits
  int writersWaiting = 0;
};

class pipeEnd : public Transport {
 public:
  pipeEnd(std::shared_ptr<lane> out, std::shared_ptr<lane> in, PipeOptions opts)
      : out_(std::move(out)), in_(std::move(in)), opts_(opts) {}
  ~pipeEnd() override { Close(); }

  // Takes the two locks one after the other, not nested, so two ends closing at once cannot
  // deadlock.
  void Close() override {
    {
      std::lock_guard<std::mutex> lk(out_->mu);
      out_->writerClosed = true;
      out_->cv.notify_all();
    }
    std::deque<Bytes> dropped;  // freed outside the lock
    {
      std::lock_guard<std::mutex> lk(in_->mu);
      in_->readerClosed = true;
      dropped.swap(in_->q);
      in_->arrives.clear();
      in_->cv.notify_all();
    }
  }

  Result<std::optional<Bytes>> RecvUntil(const Context& ctx, Clock::time_point until) override {
    if (ctx.Done()) {
      Close();
      return ctx.Err();
    }
    lane& l = *in_;
    HookRegistration reg;  // outlives lk: removing the hook must not hold l.mu
    std::unique_lock<std::mutex> lk(l.mu);
    auto arrived = [&] { return !l.q.empty() && l.arrives.front() <= Clock::now(); };
    auto ready = [&] { return arrived() || l.readerClosed || (l.writerClosed && l.q.empty()); };
    if (!ready() && Clock::now() < until) {
      // The hook locks mu itself, so it is registered with mu released. Whatever changes in the
      // gap is seen by the loop below, which tests its condition before the first sleep.
      lk.unlock();
      reg = ctx.AfterCancel([in = in_] {
        // Taking the lock keeps the notification from falling between the reader's test of ctx and
        // its sleep, where it would be lost.
        std::lock_guard<std::mutex> g(in->mu);
        in->cv.notify_all();
      });
      lk.lock();
      l.readersWaiting++;
      // With a message due in 300 ms and a deadline in 20 ms the reader sleeps 20 ms; with a
      // deadline in 5 s it wakes at 300 ms.
      while (!ready() && !ctx.Done() && Clock::now() < until) {
        // The next moment that can change the answer: the first message's
        // arrival or the caller's deadline, whichever comes first.
        Clock::time_point wake = l.q.empty() ? until : std::min(until, l.arrives.front());
        if (wake == Clock::time_point::max()) {
          l.cv.wait(lk);
        } else {
          l.cv.wait_until(lk, wake);
        }
      }
      l.readersWaiting--;
    }
    // An end that closed itself gets no more messages, while a close by the peer lets the queue
    // drain. A message that has arrived wins over a cancelled context.
    if (l.readerClosed) return errPipeClosed;
    if (arrived()) {
      Bytes msg = std::move(l.q.front());
      l.q.pop_front();
      l.arrives.pop_front();
      // Readers and writers share cv, so notify_one could wake the wrong side.
      if (l.writersWaiting) l.cv.notify_all();
      lk.unlock();
      if (msg.size() > opts_.maxMessage) {
        Close();
        return errMessageTooLarge;
      }
      return std::optional<Bytes>(std::move(msg));
    }
    if (l.writerClosed && l.q.empty()) return errPipeClosed;
    if (!ctx.Done()) return std::optional<Bytes>();  // `until` came first
    lk.unlock();
    Close();
    return ctx.Err();
  }

  // Copies the message, then waits for room in the outgoing lane. A context that ends while the
  // lane is full closes this end and yields errPipeClosed, not the context's own error as in
  // RecvUntil. If there is room by then, the message is still queued.
  Error Send(const Context& ctx, ByteView msg) override {
    if (ctx.Done()) {
      Close();
      return errPipeClosed;
    }
    Bytes copy(msg.begin(), msg.end());
    lane& l = *out_;
    HookRegistration reg;
    std::unique_lock<std::mutex> lk(l.mu);
    auto ready = [&] { return l.q.size() < opts_.capacity || l.readerClosed || l.writerClosed; };
    if (!ready()) {
      lk.unlock();
      reg = ctx.AfterCancel([out = out_] {
        std::lock_guard<std::mutex> g(out->mu);
        out->cv.notify_all();
      });
      lk.lock();
      l.writersWaiting++;
      l.cv.wait(lk, [&] { return ready() || ctx.Done(); });
      l.writersWaiting--;
    }
    if (l.readerClosed || l.writerClosed) return errPipeClosed;
    if (l.q.size() < opts_.capacity) {
      l.q.push_back(std::move(copy));
      l.arrives.push_back(Clock::now() + opts_.delay);
      if (l.readersWaiting) l.cv.notify_all();
      return Error();
    }
    lk.unlock();
    Close();
    return errPipeClosed;
  }

 private:
  std::shared_ptr<lane> out_;
  std::shared_ptr<lane> in_;
  PipeOptions opts_;
};

}  // namespace

std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> NewPipe(PipeOptions opts) {
  // With capacity 0 the test q.size() < capacity could never hold, and Send would wait until a
  // close or a cancelled context.
  if (opts.capacity == 0) opts.capacity = 1;
  auto ab = std::make_shared<lane>();
  auto ba = std::make_shared<lane>();
  return {std::make_shared<pipeEnd>(ab, ba, opts), std::make_shared<pipeEnd>(ba, ab, opts)};
}

FaultyTransport::FaultyTransport(std::shared_ptr<Transport> inner, int recvLimit, int sendLimit)
    : inner_(std::move(inner)), recvLimit_(recvLimit), sendLimit_(sendLimit) {}

void FaultyTransport::Close() { inner_->Close(); }

// Sets the flag before closing, so later calls in either direction stop at errPipeBroken. A call
// already blocked in inner_ returns what inner_ gives it.
Error FaultyTransport::breakNow() {
  broken_.store(true);
  inner_->Close();
  return errPipeBroken;
}

Result<std::optional<Bytes>> FaultyTransport::RecvUntil(const Context& ctx, Clock::time_point until) {
  if (broken_.load()) return errPipeBroken;
  // Tested before the call: with recvLimit 2, two messages pass and the third call breaks, even if
  // a message is waiting. With 0 the first call breaks.
  if (recvLimit_ >= 0 && received_.load() >= recvLimit_) return breakNow();
  auto r = inner_->RecvUntil(ctx, until);
  // A wait that ran out gives a result without a message and is not counted.
  if (r && *r) received_.fetch_add(1);
  return r;
}

Error FaultyTransport::Send(const Context& ctx, ByteView msg) {
  if (broken_.load()) return errPipeBroken;
  if (sendLimit_ >= 0 && sent_.load() >= sendLimit_) return breakNow();
  Error err = inner_->Send(ctx, msg);
  if (err.ok()) sent_.fetch_add(1);
  return err;
}

// Sends its own hello before reading the peer's, so two sides that both start this way do not wait
// for each other.
Result<std::unique_ptr<ScriptedPeer>> ScriptedPeer::Join(const Context& ctx, std::shared_ptr<Transport> t,
                                                        protocol::Role role, ByteView session) {
  auto hs = protocol::NewHandshake(role);
  if (!hs) return hs.error();
  if (Error err = t->Send(ctx, (*hs)->Hello()); !err.ok()) return err;
  auto hello = t->Recv(ctx);
  if (!hello) return hello.error();
  auto c = (*hs)->Finish(session, *hello);
  if (!c) return c.error();
  return std::unique_ptr<ScriptedPeer>(new ScriptedPeer(std::move(t), std::move(*c)));
}

Error ScriptedPeer::SendPlain(const Context& ctx, ByteView plaintext) {
  Bytes buf;
  buf.reserve(plaintext.size() + protocol::kTagSize);
  buf.assign(plaintext.begin(), plaintext.end());
  cipher_->Seal(buf);
  return t_->Send(ctx, buf);
}

Error ScriptedPeer::SendRecord(const Context& ctx, uint8_t type, ByteView body) {
  Bytes plain;
  plain.reserve(body.size() + 1);
  plain.push_back(type);
  plain.insert(plain.end(), body.begin(), body.end());
  return SendPlain(ctx, plain);
}

Error ScriptedPeer::SendPosition(const Context& ctx, uint8_t type, uint32_t index, uint64_t value,
                                 ByteView rest) {
  Bytes plain(protocol::kPositionRecordSize);
  protocol::PutPosition(plain.data(), type, index, value);
  plain.insert(plain.end(), rest.begin(), rest.end());
  return SendPlain(ctx, plain);
}

Error ScriptedPeer::SendTampered(const Context& ctx, ByteView plaintext) {
  Bytes buf;
  buf.reserve(plaintext.size() + protocol::kTagSize);
  buf.assign(plaintext.begin(), plaintext.end());
  cipher_->Seal(buf);
  // Flipped after sealing, since a change made before would simply be sealed as valid data. For 40
  // sealed bytes it is the lowest bit of byte 20.
  buf[buf.size() / 2] ^= 0x01;
  return t_->Send(ctx, buf);
}

Error ScriptedPeer::SendRaw(const Context& ctx, ByteView msg) { return t_->Send(ctx, msg); }

Result<ScriptedPeer::Record> ScriptedPeer::Recv(const Context& ctx) {
  auto msg = t_->Recv(ctx);
  if (!msg) return msg.error();
  if (Error err = cipher_->Open(*msg); !err.ok()) return err;
  // Checked before (*msg)[0], which needs at least one byte.
  if (msg->empty()) return Error::New("scripted peer: empty record");
  Record r;
  r.type = (*msg)[0];
  r.body.assign(msg->begin() + 1, msg->end());
  return r;
}

}  // namespace tolvek::client
