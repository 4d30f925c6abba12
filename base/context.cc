/*
 * Keeps a tree of cancellable nodes linked by hooks: child() registers a hook on the parent, and
 * when end() runs on the parent that hook ends the child with the same error and cause. A deadline
 * is one more caller of end(), coming from a single timer thread for the whole process. Children
 * hold their parent strongly while the parent's hooks hold children weakly, so dropping the last
 * handle to a child frees it though the parent lives on. Each node has its own mutex, which is
 * released before a hook runs.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace tolvek {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One background thread that fires context deadlines.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* t = new TimerService();  // never destroyed: its thread outlives main
    return *t;
  }

  // Ids start at 1, so a ContextState can use 0 for "no timer". Callbacks share one thread, so a
  // slow fn delays the deadlines after it.
  uint64_t Schedule(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = ++next_;
    auto it = byTime_.emplace(at, Entry{id, std::move(fn)});
    // Multimap iterators stay valid until their own entry is erased, which lets Unschedule pick
    // the right one among entries with equal times.
    byId_[id] = it;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // Without this a loop sleeping until 10 s would miss a new entry due at 2 s.
    cv_.notify_one();
    return id;
  }

  // Does not wait for a callback that the loop has already taken out; it may still run after this
  // returns.
  void Unschedule(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    byTime_.erase(it->second);
    byId_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      // Copied: Unschedule may erase the entry while this thread waits.
      const Clock::time_point when = first->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      // The entry leaves both maps before the lock is dropped. fn must run unlocked because it may
      // reach Unschedule through end(), and mu_ is not recursive.
      std::function<void()> fn = std::move(first->second.fn);
      byId_.erase(first->second.id);
      byTime_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_ = 0;
  std::multimap<Clock::time_point, Entry> byTime_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> byId_;
};

}  // namespace

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool never = false;  // the background context
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t nextHook = 0;
  // Hook being run right now (by id), so that removing it can wait for it.
  uint64_t runningHook = 0;
  std::thread::id runningThread;
  std::condition_variable hookDone;

  std::shared_ptr<ContextState> parent;  // keeps the ancestors' state alive
  // Declared after parent, so it is destroyed first and its Reset can still lock the parent's
  // state.
  HookRegistration parentHook;
  uint64_t timer = 0;

  ~ContextState() {
    if (timer) TimerService::Get().Unschedule(timer);
  }

  // Runs hooks in the order they were registered. Each is taken out of the map before unlocking,
  // so a hook may add or remove others; once done is set, AfterCancel no longer adds to the map
  // and this loop must finish.
  void end(const Error& e, const Error& why) {
    std::unique_lock<std::mutex> lk(mu);
    if (done) return;
    done = true;
    err = e;
    cause = why.ok() ? e : why;
    // Waiters are woken before the hooks run, so Wait may return while hooks are still running.
    cv.notify_all();
    while (!hooks.empty()) {
      auto it = hooks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      hooks.erase(it);
      runningHook = id;
      runningThread = std::this_thread::get_id();
      lk.unlock();
      fn();
      lk.lock();
      runningHook = 0;
      hookDone.notify_all();
    }
    uint64_t t = timer;
    timer = 0;
    lk.unlock();
    if (t) TimerService::Get().Unschedule(t);
  }
};

}  // namespace detail

HookRegistration::HookRegistration(HookRegistration&& o) noexcept
    : s_(std::move(o.s_)), id_(o.id_) {
  o.id_ = 0;
}

HookRegistration& HookRegistration::operator=(HookRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void HookRegistration::Reset() {
  if (id_ == 0) return;
  uint64_t id = id_;
  id_ = 0;
  // If the state is gone, its hooks went with it and there is nothing to remove.
  auto s = s_.lock();
  s_.reset();
  if (!s) return;
  std::unique_lock<std::mutex> lk(s->mu);
  // Finds nothing when end() has already taken the hook; the wait below covers that case.
  s->hooks.erase(id);
  // A hook never waits for itself (a hook may drop its own registration).
  s->hookDone.wait(lk, [&] {
    return s->runningHook != id || s->runningThread == std::this_thread::get_id();
  });
}

Context Context::Background() {
  static const std::shared_ptr<detail::ContextState> bg = [] {
    auto s = std::make_shared<detail::ContextState>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<detail::ContextState>();
  // The earlier deadline wins: a child asking for 2h under a parent with 1h gets 1h. With none
  // asked for, the parent's is inherited.
  if (auto pd = Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  c->deadline = deadline;
  if (!s_->never) {
    c->parent = s_;
    std::weak_ptr<detail::ContextState> weak = c;
    std::weak_ptr<detail::ContextState> weakParent = s_;
    // A strong pointer to the child here would keep every abandoned child alive until the parent
    // ended. If the parent has already ended, the lambda runs inside this call and c is ended
    // before it is returned.
    c->parentHook = AfterCancel([weak, weakParent] {
      auto self = weak.lock();
      auto parent = weakParent.lock();
      if (!self || !parent) return;
      Error e, why;
      {
        std::lock_guard<std::mutex> lk(parent->mu);
        e = parent->err;
        why = parent->cause;
      }
      self->end(e, why);
    });
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      c->end(ErrDeadlineExceeded, Error());
    } else {
      std::weak_ptr<detail::ContextState> weak = c;
      uint64_t id = TimerService::Get().Schedule(*deadline, [weak] {
        if (auto self = weak.lock()) self->end(ErrDeadlineExceeded, Error());
      });
      // c may have ended between Schedule and this lock. end() then saw timer as 0 and removed
      // nothing, so the entry has to be removed here.
      std::lock_guard<std::mutex> lk(c->mu);
      if (c->done) {
        TimerService::Get().Unschedule(id);
      } else {
        c->timer = id;
      }
    }
  }
  return Context(std::move(c));
}

Context Context::WithCancel() const { return child(std::nullopt); }
Context Context::WithDeadline(Clock::time_point d) const { return child(d); }
Context Context::WithTimeout(Clock::duration t) const { return child(Clock::now() + t); }

void Context::Cancel(const Error& cause) const {
  if (s_->never) return;
  s_->end(ErrCanceled, cause);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->cause;
}

// Needs no lock: child() sets the deadline before anyone else can see the node, and it does not
// change afterwards.
std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

// done is tested and the hook stored under one lock, so a hook racing with end() is run either
// there or here and never lost.
HookRegistration Context::AfterCancel(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->done) {
    lk.unlock();
    fn();
    return HookRegistration();
  }
  if (s_->never) return HookRegistration();
  uint64_t id = ++s_->nextHook;
  s_->hooks.emplace(id, std::move(fn));
  return HookRegistration(s_, id);
}

}  // namespace tolvek
