// The leg directory in Redis: one string key per waiting leg,
// "tolvek:leg:{KEY}:SIDE" = "ID\nNODE", with the leg's time limit as its
// expiry. Meeting and withdrawing are Lua scripts, so that each is one step
// for every node.
#include <memory>

#include "server/legs.h"
#include "server/redis.h"

namespace tolvek::server {
namespace {

// KEYS[1]: this side's slot, KEYS[2]: the other side's; ARGV[1]: this leg's
// record, ARGV[2]: its limit in milliseconds.
const RedisScript kMeetOrWait(R"lua(
local other = redis.call('GET', KEYS[2])
if other then
  redis.call('DEL', KEYS[2])
  return other
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return false
)lua");

// KEYS[1]: the slot; ARGV[1]: the leg's identifier.
const RedisScript kWithdraw(R"lua(
local v = redis.call('GET', KEYS[1])
if v and string.sub(v, 1, #ARGV[1] + 1) == ARGV[1] .. '\n' then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua");

class RedisLegs final : public LegDirectory {
 public:
  RedisLegs(std::shared_ptr<RedisClient> redis, std::string prefix) : redis_(std::move(redis)), prefix_(std::move(prefix)) {}

  Result<std::optional<WaitingLeg>> MeetOrWait(const std::string& key, int side, const WaitingLeg& self,
                                               std::chrono::milliseconds limit) override {
    auto r = redis_->Eval(kMeetOrWait, {slot(key, side), slot(key, 1 - side)},
                          {self.id + "\n" + self.node, std::to_string(std::max<int64_t>(1, limit.count()))});
    if (!r) return r.error();
    if (r->IsNil()) return std::optional<WaitingLeg>();
    auto nl = r->str.find('\n');
    if (r->kind != RedisValue::Kind::kString || nl == std::string::npos) {
      return Error::New("the store holds a malformed relay leg");
    }
    return std::optional<WaitingLeg>(WaitingLeg{r->str.substr(nl + 1), r->str.substr(0, nl)});
  }

  Result<bool> Withdraw(const std::string& key, int side, const std::string& id) override {
    auto r = redis_->Eval(kWithdraw, {slot(key, side)}, {id});
    if (!r) return r.error();
    return r->Int() == 1;
  }

 private:
  // The braces keep both slots of a pair in one hash slot of a Redis Cluster.
  std::string slot(const std::string& key, int side) const {
    return prefix_ + "leg:{" + key + "}:" + std::to_string(side);
  }

  std::shared_ptr<RedisClient> redis_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<LegDirectory> NewRedisLegDirectory(std::shared_ptr<RedisClient> redis) {
  return std::make_shared<RedisLegs>(std::move(redis), "tolvek:");
}

}  // namespace tolvek::server
