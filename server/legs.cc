/*
 * Holds waiting legs in one map of two-slot records, guarded by a single mutex. MeetOrWait looks
 * at the opposite slot first: a live leg there is handed out and the record erased, otherwise the
 * caller is stored in its own slot. Withdraw empties a slot whose id still matches. Expiry is
 * judged by comparing times during these calls, with no timer.
 */
#include "server/legs.h"

#include <array>
#include <map>
#include <mutex>

namespace tolvek::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

class MemoryLegs final : public LegDirectory {
 public:
  Result<std::optional<WaitingLeg>> MeetOrWait(const std::string& key, int side, const WaitingLeg& self,
                                               std::chrono::milliseconds limit) override {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    // Runs before `slots` is bound, because pruning may erase the very record that reference would
    // point to.
    if (++calls_ % 1024 == 0) prune(now);
    auto& slots = legs_[key];
    Slot& other = slots[1 - side];
    if (other.live(now)) {
      std::optional<WaitingLeg> met = std::move(other.leg);
      legs_.erase(key);
      return met;
    }
    slots[side] = Slot{self, now + limit};
    slots[1 - side] = Slot{};
    return std::optional<WaitingLeg>();
  }

  Result<bool> Withdraw(const std::string& key, int side, const std::string& id) override {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    auto it = legs_.find(key);
    if (it == legs_.end()) return false;
    Slot& s = it->second[side];
    bool mine = s.live(now) && s.leg->id == id;
    if (mine) s = Slot{};
    // An expired leg on the other side does not keep the record alive.
    if (!it->second[0].live(now) && !it->second[1].live(now)) legs_.erase(it);
    return mine;
  }

 private:
  struct Slot {
    std::optional<WaitingLeg> leg;
    SteadyClock::time_point until;
    bool live(SteadyClock::time_point now) const { return leg && now < until; }
  };

  // Drops expired records, which a node that went away leaves behind.
  void prune(SteadyClock::time_point now) {
    for (auto it = legs_.begin(); it != legs_.end();) {
      if (!it->second[0].live(now) && !it->second[1].live(now)) {
        it = legs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, std::array<Slot, 2>> legs_;
  uint64_t calls_ = 0;
};

}  // namespace

std::shared_ptr<LegDirectory> NewMemoryLegDirectory() { return std::make_shared<MemoryLegs>(); }

}  // namespace tolvek::server
