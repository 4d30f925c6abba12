// The registry in Redis, shared by every node that names the same store.
//
// Layout (every key starts with "tolvek:"):
//   s:ID        hash: th (SHA-256 of the sender token), ah (SHA-256 of the
//               authentication key), max, appr, pw, exp (ms), oa/op (origin),
//               sn/sc (the sender's node and connection, empty when
//               offline), seq (receivers' join order)
//   r:ID        hash: peer -> {"s":seq,"h":SHA-256 of its secret,"a":approved,
//               "n":node,"c":connection}
//   w:ID        set of "node connection" of the share's relay connections
//   exp         sorted set: share -> when it expires (ms)
//   off         sorted set: share without a sender -> when its grace ends (ms)
//   nodes       sorted set: node -> when its lease ends (ms)
//   nr:NODE     set of the shares in which the node holds connections
//   pa:ADDR, pp:PREFIX   sets of the shares without a sender, by origin
// Every change is one Lua script, so that all nodes see one order of events:
// two nodes can never admit more receivers than a share allows. Times come
// from the store's own clock (TIME), never from the nodes'.
//
// Messages for connections go through Pub/Sub, one channel per node
// ("tolvek:n:NODE"), as events the node turns into control messages. A
// connection's own join reply is the one exception: it is built from the
// script's answer on the node that ran it, and events that arrive for the
// connection before that reply is handed over wait behind it.
//
// A node's presence is a lease it renews every second. When a lease lapses
// (the node died, or lost the store), the next sweep of any node takes the
// node's receivers and relay connections off their shares and marks shares
// whose sender it held offline, so "sender-offline" and the sender's grace
// work as on one machine.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <openssl/sha.h>

#include "base/text.h"
#include "protocol/control.h"
#include "server/log.h"
#include "server/registry.h"
#include "server/registry_common.h"

namespace tolvek::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kConnBytes = 9;
constexpr size_t kNodeBytes = 9;

constexpr auto kLease = std::chrono::milliseconds(3000);
constexpr auto kRenew = std::chrono::milliseconds(1000);
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

// Shared by every script: ARGV[1] is the calling node.
constexpr std::string_view kPrelude = R"LUA(
local P = 'tolvek:'
local ME = ARGV[1]
local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function send(node, conn, ev)
  ev.c = conn
  ev.o = ME
  redis.call('PUBLISH', P .. 'n:' .. node, cjson.encode(ev))
end
local function receivers(id)
  local flat = redis.call('HGETALL', P .. 'r:' .. id)
  local out = {}
  for i = 1, #flat, 2 do
    local r = cjson.decode(flat[i + 1])
    r.peer = flat[i]
    out[#out + 1] = r
  end
  table.sort(out, function(a, b) return a.s < b.s end)
  return out
end
local function pending(id, oa, op, add)
  local cmd = add and 'SADD' or 'SREM'
  if oa and oa ~= '' then redis.call(cmd, P .. 'pa:' .. oa, id) end
  if op and op ~= '' then redis.call(cmd, P .. 'pp:' .. op, id) end
end
local function endShare(id, code)
  local k = P .. 's:' .. id
  local f = redis.call('HMGET', k, 'sn', 'sc', 'oa', 'op')
  if f[1] and f[1] ~= '' then
    send(f[1], f[2], {k = 'end', code = code})
    redis.call('SREM', P .. 'nr:' .. f[1], id)
  end
  for _, r in ipairs(receivers(id)) do
    send(r.n, r.c, {k = 'end', code = code})
    redis.call('SREM', P .. 'nr:' .. r.n, id)
  end
  for _, m in ipairs(redis.call('SMEMBERS', P .. 'w:' .. id)) do
    local sp = string.find(m, ' ', 1, true)
    local node = string.sub(m, 1, sp - 1)
    send(node, string.sub(m, sp + 1), {k = 'end', code = code})
    redis.call('SREM', P .. 'nr:' .. node, id)
  end
  pending(id, f[3], f[4], false)
  redis.call('ZREM', P .. 'exp', id)
  redis.call('ZREM', P .. 'off', id)
  redis.call('DEL', k, P .. 'r:' .. id, P .. 'w:' .. id)
end
local function senderOffline(id, t, grace)
  local k = P .. 's:' .. id
  redis.call('HSET', k, 'sn', '', 'sc', '')
  redis.call('ZADD', P .. 'off', t + grace, id)
  local f = redis.call('HMGET', k, 'oa', 'op')
  pending(id, f[1], f[2], true)
  for _, r in ipairs(receivers(id)) do send(r.n, r.c, {k = 'off'}) end
end
local function nodeGone(node, t, grace)
  for _, id in ipairs(redis.call('SMEMBERS', P .. 'nr:' .. node)) do
    local k = P .. 's:' .. id
    if redis.call('EXISTS', k) == 1 then
      local rk = P .. 'r:' .. id
      for _, r in ipairs(receivers(id)) do
        if r.n == node then redis.call('HDEL', rk, r.peer) end
      end
      local wk = P .. 'w:' .. id
      for _, m in ipairs(redis.call('SMEMBERS', wk)) do
        if string.sub(m, 1, #node + 1) == node .. ' ' then redis.call('SREM', wk, m) end
      end
      if redis.call('HGET', k, 'sn') == node then senderOffline(id, t, grace) end
    end
  end
  redis.call('DEL', P .. 'nr:' .. node)
  redis.call('ZREM', P .. 'nodes', node)
end
)LUA";

// ARGV: node, id, th, ah, max, appr, pw, expires (Unix ms), oa, op,
// maxShares, maxPerAddr, maxPerPrefix, grace ms. Answers {"ok"} or {code}.
constexpr std::string_view kCreate = R"LUA(
local id = ARGV[2]
local k = P .. 's:' .. id
if redis.call('ZCARD', P .. 'exp') >= tonumber(ARGV[11]) then return {'busy'} end
if ARGV[9] ~= '' and redis.call('SCARD', P .. 'pa:' .. ARGV[9]) >= tonumber(ARGV[12]) then return {'busy'} end
if ARGV[10] ~= '' and redis.call('SCARD', P .. 'pp:' .. ARGV[10]) >= tonumber(ARGV[13]) then return {'busy'} end
if redis.call('EXISTS', k) == 1 then return {'again'} end
local t = now()
local exp = tonumber(ARGV[8])
redis.call('HSET', k, 'th', ARGV[3], 'ah', ARGV[4], 'max', ARGV[5], 'appr', ARGV[6], 'pw', ARGV[7],
  'exp', exp, 'oa', ARGV[9], 'op', ARGV[10], 'sn', '', 'sc', '', 'seq', 0)
redis.call('PEXPIREAT', k, exp + 60000)
redis.call('ZADD', P .. 'exp', exp, id)
redis.call('ZADD', P .. 'off', t + tonumber(ARGV[14]), id)
pending(id, ARGV[9], ARGV[10], true)
return {'ok'}
)LUA";

// ARGV: node, id, th.
constexpr std::string_view kDelete = R"LUA(
local th = redis.call('HGET', P .. 's:' .. ARGV[2], 'th')
if not th then return 'not-found' end
if th ~= ARGV[3] then return 'auth' end
endShare(ARGV[2], 'not-found')
return 'ok'
)LUA";

// ARGV: node, id, th, conn. Answers {"ok", peer, approved, ...} in join
// order, or {code}.
constexpr std::string_view kJoinSender = R"LUA(
local id = ARGV[2]
local k = P .. 's:' .. id
local f = redis.call('HMGET', k, 'th', 'sn', 'sc', 'oa', 'op')
if not f[1] then return {'not-found'} end
if f[1] ~= ARGV[3] then return {'auth'} end
local was = f[2] ~= ''
if was then
  send(f[2], f[3], {k = 'end', code = 'replaced'})
else
  pending(id, f[4], f[5], false)
  redis.call('ZREM', P .. 'off', id)
end
redis.call('HSET', k, 'sn', ME, 'sc', ARGV[4])
redis.call('SADD', P .. 'nr:' .. ME, id)
local out = {'ok'}
for _, r in ipairs(receivers(id)) do
  out[#out + 1] = r.peer
  out[#out + 1] = r.a and '1' or '0'
  if not was then send(r.n, r.c, {k = 'on'}) end
end
return out
)LUA";

// ARGV: node, id, conn, grace ms.
constexpr std::string_view kLeaveSender = R"LUA(
local f = redis.call('HMGET', P .. 's:' .. ARGV[2], 'sn', 'sc')
if f[1] ~= ME or f[2] ~= ARGV[3] then return 0 end
senderOffline(ARGV[2], now(), tonumber(ARGV[4]))
return 1
)LUA";

// ARGV: node, id, ah, peer, secret hash, conn. Answers {"ok", approved,
// sender online, expires ms} or {code}.
constexpr std::string_view kJoinReceiver = R"LUA(
local id = ARGV[2]
local k = P .. 's:' .. id
local f = redis.call('HMGET', k, 'ah', 'max', 'appr', 'sn', 'sc', 'exp')
if not f[1] then return {'not-found'} end
if f[1] ~= ARGV[3] then return {'auth'} end
local rk = P .. 'r:' .. id
if redis.call('HLEN', rk) >= tonumber(f[2]) then return {'exhausted'} end
if redis.call('HEXISTS', rk, ARGV[4]) == 1 then return {'again'} end
local approved = f[3] ~= '1'
local seq = redis.call('HINCRBY', k, 'seq', 1)
redis.call('HSET', rk, ARGV[4], cjson.encode({s = seq, h = ARGV[5], a = approved, n = ME, c = ARGV[6]}))
redis.call('PEXPIREAT', rk, tonumber(f[6]) + 60000)
redis.call('SADD', P .. 'nr:' .. ME, id)
local online = f[4] ~= ''
if online then send(f[4], f[5], {k = 'pj', p = ARGV[4], a = approved}) end
return {'ok', approved and '1' or '0', online and '1' or '0', f[6]}
)LUA";

// ARGV: node, id, peer, conn.
constexpr std::string_view kLeaveReceiver = R"LUA(
local rk = P .. 'r:' .. ARGV[2]
local v = redis.call('HGET', rk, ARGV[3])
if not v or cjson.decode(v).c ~= ARGV[4] then return 0 end
redis.call('HDEL', rk, ARGV[3])
return 1
)LUA";

// ARGV: node, id, conn, peer, "1" to approve.
constexpr std::string_view kDecide = R"LUA(
local f = redis.call('HMGET', P .. 's:' .. ARGV[2], 'sn', 'sc')
if f[1] ~= ME or f[2] ~= ARGV[3] then return 0 end
local rk = P .. 'r:' .. ARGV[2]
local v = redis.call('HGET', rk, ARGV[4])
if not v then return 0 end
local r = cjson.decode(v)
if ARGV[5] == '1' then
  if not r.a then
    r.a = true
    redis.call('HSET', rk, ARGV[4], cjson.encode(r))
    send(r.n, r.c, {k = 'ap'})
  end
else
  send(r.n, r.c, {k = 'end', code = 'rejected'})
  redis.call('HDEL', rk, ARGV[4])
end
return 1
)LUA";

// ARGV: node, id, peer, data.
constexpr std::string_view kSignal = R"LUA(
local f = redis.call('HMGET', P .. 's:' .. ARGV[2], 'sn', 'sc')
if not f[1] or f[1] == '' then return 0 end
local v = redis.call('HGET', P .. 'r:' .. ARGV[2], ARGV[3])
if not v or not cjson.decode(v).a then return 0 end
send(f[1], f[2], {k = 'sig', p = ARGV[3], d = ARGV[4]})
return 1
)LUA";

// ARGV: node, id, conn, th (the sender's) or "" with peer and secret hash.
constexpr std::string_view kWatch = R"LUA(
local id = ARGV[2]
local f = redis.call('HMGET', P .. 's:' .. id, 'th', 'exp')
if not f[1] then return 'not-found' end
if ARGV[4] ~= '' then
  if f[1] ~= ARGV[4] then return 'auth' end
else
  local v = redis.call('HGET', P .. 'r:' .. id, ARGV[5])
  if not v then return 'auth' end
  local r = cjson.decode(v)
  if r.h ~= ARGV[6] then return 'auth' end
  if not r.a then return 'not-approved' end
end
local wk = P .. 'w:' .. id
redis.call('SADD', wk, ME .. ' ' .. ARGV[3])
redis.call('PEXPIREAT', wk, tonumber(f[2]) + 60000)
redis.call('SADD', P .. 'nr:' .. ME, id)
return 'ok'
)LUA";

// ARGV: node, id, conn.
constexpr std::string_view kUnwatch = R"LUA(
redis.call('SREM', P .. 'w:' .. ARGV[2], ME .. ' ' .. ARGV[3])
return 1
)LUA";

// ARGV: node, lease ms, "1" when the node is new. 0: the node's lease had
// lapsed and its records are gone.
constexpr std::string_view kHeartbeat = R"LUA(
if ARGV[3] ~= '1' and not redis.call('ZSCORE', P .. 'nodes', ME) then return 0 end
redis.call('ZADD', P .. 'nodes', now() + tonumber(ARGV[2]), ME)
return 1
)LUA";

// ARGV: node, grace ms. Takes lapsed nodes off their shares, then ends
// shares that expired or whose sender's grace ended. Answers how many ended.
constexpr std::string_view kSweep = R"LUA(
local t = now()
local grace = tonumber(ARGV[2])
for _, node in ipairs(redis.call('ZRANGEBYSCORE', P .. 'nodes', '-inf', t, 'LIMIT', 0, 16)) do
  nodeGone(node, t, grace)
end
local ended = 0
for _, set in ipairs({'exp', 'off'}) do
  for _, id in ipairs(redis.call('ZRANGEBYSCORE', P .. set, '-inf', t, 'LIMIT', 0, 256)) do
    endShare(id, 'not-found')
    ended = ended + 1
  end
end
return ended
)LUA";

// ARGV: node, grace ms. The node leaves on purpose.
constexpr std::string_view kLeaveNode = R"LUA(
nodeGone(ME, now(), tonumber(ARGV[2]))
return 1
)LUA";

// ARGV: node. Answers {shares, shares without a sender}.
constexpr std::string_view kStats = R"LUA(
return {redis.call('ZCARD', P .. 'exp'), redis.call('ZCARD', P .. 'off')}
)LUA";

RedisScript script(std::string_view body) { return RedisScript(std::string(kPrelude) + std::string(body)); }

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Error storeDown() { return Error::New("share store: unreachable"); }

// The first element of a script's array answer, or the string answer.
std::string codeOf(const RedisValue& v) {
  if (v.kind == RedisValue::Kind::kArray) return v.elements.empty() ? "" : v.elements[0].str;
  return v.str;
}

class RedisRegistry final : public Registry {
 public:
  RedisRegistry(ShareLimits limits, RedisOptions opts)
      : limits_(std::move(limits)), opts_(opts), client_(std::move(opts)) {
    // A store that answers at the start serves the first request; one that
    // does not is tried again by the monitor.
    if (!recover()) Logf("store: unreachable at %s:%s, retrying", opts_.host.c_str(), opts_.port.c_str());
    monitor_ = std::thread([this] { monitor(); });
  }

  ~RedisRegistry() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (monitor_.joinable()) monitor_.join();
    sub_.reset();
  }

  Result<CreatedShare> Create(const CreateRequest& req) override {
    auto terms = CheckCreate(req, limits_);
    if (!terms) return terms.error();
    if (stopped_) return NewServerError("closed");
    std::string node = currentNode();
    if (node.empty()) return storeDown();
    std::string token = RandomToken(kTokenBytes);
    std::string ah =
        sha256Hex(std::string_view(reinterpret_cast<const char*>(terms->auth.data()), terms->auth.size()));
    // The expiry the client is told is the node's clock's, as on one
    // machine; the sweep compares it with the store's clock.
    auto expires = std::chrono::system_clock::now() + terms->ttl;
    int64_t expiresMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
    for (int attempt = 0; attempt < 8; attempt++) {
      std::string id = RandomToken(kIdBytes);
      auto r = eval(create_, {node, id, sha256Hex(token), ah,
                              std::to_string(std::min(req.maxReceivers, limits_.maxReceivers)),
                              req.requireApproval ? "1" : "0", req.password ? "1" : "0", std::to_string(expiresMs),
                              req.originAddr, req.originPrefix, std::to_string(limits_.maxShares),
                              std::to_string(limits_.maxPendingPerAddr), std::to_string(limits_.maxPendingPerPrefix),
                              std::to_string(limits_.senderGrace.count())});
      if (!r) return r.error();
      std::string code = codeOf(*r);
      if (code == "again") continue;
      if (code != "ok") return code.empty() ? storeDown() : NewServerError(code);
      CreatedShare out;
      out.id = id;
      out.senderToken = token;
      out.expiresAt = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
      return out;
    }
    return NewServerError("busy");
  }

  Error Delete(std::string_view id, std::string_view token) override {
    std::string node = currentNode();
    if (node.empty()) return storeDown();
    auto r = eval(delete_, {node, std::string(id), sha256Hex(token)});
    if (!r) return r.error();
    std::string code = codeOf(*r);
    return code == "ok" ? Error() : NewServerError(code);
  }

  Error JoinSender(std::string_view id, std::string_view token, std::shared_ptr<Mailbox> box) override {
    std::string conn = RandomToken(kConnBytes);
    std::string node = hold(conn, std::string(id), box, false);
    if (node.empty()) return storeDown();
    auto r = eval(joinSender_, {node, std::string(id), sha256Hex(token), conn});
    if (!r || codeOf(*r) != "ok") {
      forget(conn);
      if (!r) return r.error();
      return NewServerError(codeOf(*r));
    }
    std::vector<std::string> first = {KindMessage(protocol::kKindJoined)};
    for (size_t i = 1; i + 1 < r->elements.size(); i += 2) {
      first.push_back(PeerJoinedMessage(r->elements[i].str, r->elements[i + 1].str == "1"));
    }
    if (!release(conn, first)) return storeDown();
    std::lock_guard lock(mu_);
    byBox_[{std::string(id), box.get()}] = conn;
    return Error();
  }

  void LeaveSender(std::string_view id, const Mailbox* box) override {
    std::string conn = takeByBox(id, box);
    std::string node = currentNode();
    if (conn.empty() || node.empty()) return;
    (void)eval(leaveSender_, {node, std::string(id), conn, std::to_string(limits_.senderGrace.count())});
  }

  Result<std::string> JoinReceiver(std::string_view id, std::string_view auth, std::shared_ptr<Mailbox> box) override {
    auto key = Base64URLDecode(auth);
    // A key that cannot be one matches no share's hash.
    std::string ah = key && key->size() == 32
                         ? sha256Hex(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()))
                         : "-";
    std::string conn = RandomToken(kConnBytes);
    std::string node = hold(conn, std::string(id), box, true);
    if (node.empty()) return storeDown();
    for (int attempt = 0; attempt < 8; attempt++) {
      std::string peer = RandomToken(kPeerBytes);
      std::string secret = RandomToken(kSecretBytes);
      auto r = eval(joinReceiver_, {node, std::string(id), ah, peer, sha256Hex(secret), conn});
      if (!r) {
        forget(conn);
        return r.error();
      }
      std::string code = codeOf(*r);
      if (code == "again") continue;
      if (code != "ok" || r->elements.size() < 4) {
        forget(conn);
        return code.empty() ? storeDown() : NewServerError(code);
      }
      std::string reply = ReceiverJoinedMessage(peer, secret, r->elements[1].str == "1", r->elements[2].str == "1",
                                                r->elements[3].Int() / 1000);
      if (!release(conn, {reply})) return storeDown();
      std::lock_guard lock(mu_);
      byPeer_[{std::string(id), peer}] = conn;
      return peer;
    }
    forget(conn);
    return NewServerError("busy");
  }

  void LeaveReceiver(std::string_view id, std::string_view peer) override {
    std::string conn;
    {
      std::lock_guard lock(mu_);
      auto it = byPeer_.find({std::string(id), std::string(peer)});
      if (it == byPeer_.end()) return;
      conn = it->second;
      byPeer_.erase(it);
      conns_.erase(conn);
    }
    std::string node = currentNode();
    if (node.empty()) return;
    (void)eval(leaveReceiver_, {node, std::string(id), std::string(peer), conn});
  }

  void Decide(std::string_view id, const Mailbox* box, std::string_view peer, bool approve) override {
    std::string conn, node;
    {
      std::lock_guard lock(mu_);
      auto it = byBox_.find({std::string(id), box});
      if (it == byBox_.end() || !up_) return;
      conn = it->second;
      node = node_;
    }
    (void)eval(decide_, {node, std::string(id), conn, std::string(peer), approve ? "1" : "0"});
  }

  bool Signal(std::string_view id, std::string_view peer, std::string_view data) override {
    std::string node = currentNode();
    if (node.empty()) return false;
    auto r = eval(signal_, {node, std::string(id), std::string(peer), std::string(data)});
    return r && r->Int() == 1;
  }

  Error WatchRelaySender(std::string_view id, std::string_view token, std::shared_ptr<Mailbox> box) override {
    return watch(id, box, sha256Hex(token), "", "");
  }

  Error WatchRelayReceiver(std::string_view id, std::string_view peer, std::string_view secret,
                           std::shared_ptr<Mailbox> box) override {
    return watch(id, box, "", std::string(peer), sha256Hex(secret));
  }

  void Unwatch(std::string_view id, const Mailbox* box) override {
    std::string conn = takeByBox(id, box);
    std::string node = currentNode();
    if (conn.empty() || node.empty()) return;
    (void)eval(unwatch_, {node, std::string(id), conn});
  }

  int Sweep() override {
    auto t = SteadyClock::now();
    if (t < nextSweep_) return 0;
    nextSweep_ = t + kSweepEvery;
    std::string node = currentNode();
    if (node.empty()) return 0;
    auto r = eval(sweep_, {node, std::to_string(limits_.senderGrace.count())});
    return r ? static_cast<int>(r->Int()) : 0;
  }

  void StopCreating() override { stopped_ = true; }

  // The shares live on in the store for the other nodes: this node only
  // leaves. Its connections close without "closed", so that their clients
  // come back through another node.
  void EndAll(const std::string& code) override {
    std::string node;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      node = up_ ? node_ : "";
    }
    cv_.notify_all();
    if (monitor_.joinable()) monitor_.join();
    if (!node.empty()) (void)eval(leaveNode_, {node, std::to_string(limits_.senderGrace.count())});
    dropAll("server stopping (" + code + ")");
  }

  RegistryStats Stats() override {
    RegistryStats st;
    st.store = true;
    std::string node;
    {
      std::lock_guard lock(mu_);
      st.storeUp = up_;
      node = node_;
      for (const auto& [conn, l] : conns_) st.receivers += l.receiver ? 1 : 0;
    }
    st.storeCalls = client_.Counters().calls;
    st.storeErrors = client_.Counters().errors;
    st.storeMicros = client_.Counters().micros;
    st.crossNodeMessages = crossNode_;
    if (st.storeUp) {
      auto r = eval(stats_, {node});
      if (r && r->elements.size() == 2) {
        st.shares = r->elements[0].Int();
        st.sendersOnline = st.shares - r->elements[1].Int();
      }
    }
    return st;
  }

  Error Healthy() override {
    {
      std::lock_guard lock(mu_);
      if (!up_) return storeDown();
    }
    auto r = client_.Command({"PING"});
    return r ? Error() : r.error();
  }

  RedisClient* Store() override { return &client_; }

 private:
  // A connection of this node as the events see it.
  struct Local {
    std::shared_ptr<Mailbox> box;
    std::string share;
    bool receiver = false;
    bool ready = false;              // its join reply has been handed over
    std::vector<std::string> held;   // events that came before
  };

  Result<RedisValue> eval(const RedisScript& s, std::vector<std::string> args) {
    return client_.Eval(s, {}, args);
  }

  std::string currentNode() {
    std::lock_guard lock(mu_);
    return up_ ? node_ : "";
  }

  // Registers a connection before its join, so that no event for it is lost.
  std::string hold(const std::string& conn, std::string share, std::shared_ptr<Mailbox> box, bool receiver) {
    std::lock_guard lock(mu_);
    if (!up_) return "";
    Local l;
    l.box = std::move(box);
    l.share = std::move(share);
    l.receiver = receiver;
    conns_.emplace(conn, std::move(l));
    return node_;
  }

  void forget(const std::string& conn) {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
  }

  // Hands over the join reply, then the events that waited behind it.
  bool release(const std::string& conn, const std::vector<std::string>& first) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return false;
    for (const auto& m : first) it->second.box->Deliver(m);
    it->second.ready = true;
    std::vector<std::string> held = std::move(it->second.held);
    for (auto& ev : held) {
      if (!applyLocked(it, ev)) break;
    }
    return true;
  }

  std::string takeByBox(std::string_view id, const Mailbox* box) {
    std::lock_guard lock(mu_);
    auto it = byBox_.find({std::string(id), box});
    if (it == byBox_.end()) return "";
    std::string conn = it->second;
    byBox_.erase(it);
    conns_.erase(conn);
    return conn;
  }

  Error watch(std::string_view id, std::shared_ptr<Mailbox> box, const std::string& th, const std::string& peer,
              const std::string& sh) {
    std::string conn = RandomToken(kConnBytes);
    const Mailbox* raw = box.get();
    std::string node = hold(conn, std::string(id), std::move(box), false);
    if (node.empty()) return storeDown();
    auto r = eval(watch_, {node, std::string(id), conn, th, peer, sh});
    if (!r || codeOf(*r) != "ok") {
      forget(conn);
      if (!r) return r.error();
      return NewServerError(codeOf(*r));
    }
    if (!release(conn, {})) return storeDown();
    std::lock_guard lock(mu_);
    byBox_[{std::string(id), raw}] = conn;
    return Error();
  }

  // One event from the store. Runs on the subscription's thread.
  void onEvent(std::string text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    const auto* c = o.if_contains("c");
    const auto* from = o.if_contains("o");
    if (!c || !c->is_string()) return;
    std::lock_guard lock(mu_);
    if (from && from->is_string() && std::string_view(from->as_string()) != node_) crossNode_++;
    auto it = conns_.find(std::string(c->as_string()));
    if (it == conns_.end()) return;
    if (!it->second.ready) {
      it->second.held.push_back(std::move(text));
      return;
    }
    applyLocked(it, o);
  }

  // Gives one event to its connection; false when it ended the connection
  // (which is then forgotten).
  bool applyLocked(std::map<std::string, Local>::iterator it, const std::string& text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return true;
    return applyLocked(it, v.as_object());
  }
  bool applyLocked(std::map<std::string, Local>::iterator it, const boost::json::object& o) {
    auto str = [&](const char* k) -> std::string {
      const auto* x = o.if_contains(k);
      return x && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    std::string k = str("k");
    Mailbox& box = *it->second.box;
    if (k == "end") {
      box.End(str("code"));
      conns_.erase(it);
      return false;
    }
    if (k == "pj") {
      const auto* a = o.if_contains("a");
      box.Deliver(PeerJoinedMessage(str("p"), a && a->is_bool() && a->as_bool()));
    } else if (k == "on") {
      box.Deliver(KindMessage(protocol::kKindSenderOnline));
    } else if (k == "off") {
      box.Deliver(KindMessage(protocol::kKindSenderOffline));
    } else if (k == "ap") {
      box.Deliver(KindMessage(protocol::kKindApproved));
    } else if (k == "sig") {
      box.DeliverSignal(SignalMessage(str("p"), str("d")));
    }
    return true;
  }

  // Closes every connection of this node without "closed" and forgets them.
  void dropAll(const std::string& reason) {
    std::map<std::string, Local> gone;
    {
      std::lock_guard lock(mu_);
      up_ = false;
      gone.swap(conns_);
      byBox_.clear();
      byPeer_.clear();
    }
    for (auto& [conn, l] : gone) l.box->Drop(reason);
    if (!gone.empty()) Logf("store: closed %zu connections reason=%s", gone.size(), reason.c_str());
  }

  // Keeps the node's lease, notices the loss of the store and comes back
  // with a new node identity when it returns.
  void monitor() {
    int failures = 0;
    bool saidDown = !up_;
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (up_) {
        bool lost = subLost_;
        std::string node = node_;
        lock.unlock();
        std::string why;
        if (lost) {
          why = "the subscription broke";
        } else {
          auto r = eval(heartbeat_, {node, std::to_string(kLease.count()), "0"});
          if (r && r->Int() == 1) {
            failures = 0;
          } else if (r) {
            why = "the node's lease lapsed";
          } else if (++failures >= 2) {
            why = r.error().Message();
          }
        }
        if (!why.empty()) {
          Logf("store: unreachable, closing this node's connections (%s)", LogText(why).c_str());
          dropAll("store-unavailable");
          sub_.reset();
          saidDown = true;
        }
        lock.lock();
      } else {
        lock.unlock();
        bool ok = recover();
        if (!ok && !saidDown) {
          Logf("store: unreachable at %s:%s, retrying", opts_.host.c_str(), opts_.port.c_str());
          saidDown = true;
        }
        if (ok) {
          failures = 0;
          saidDown = false;
        }
        lock.lock();
      }
      cv_.wait_for(lock, up_ ? kRenew : std::chrono::milliseconds(500), [&] { return stop_ || (up_ && subLost_); });
    }
  }

  // Subscribes under a new node identity and takes a lease. Called without
  // the lock, with the node down.
  bool recover() {
    sub_.reset();
    std::string node = RandomToken(kNodeBytes);
    {
      std::lock_guard lock(mu_);
      subLost_ = false;
    }
    sub_ = std::make_unique<RedisSubscription>(
        opts_, "tolvek:n:" + node, [this](std::string m) { onEvent(std::move(m)); },
        [this](const Error&) {
          {
            std::lock_guard lock(mu_);
            subLost_ = true;
          }
          cv_.notify_all();
        });
    if (!sub_->WaitReady(opts_.timeout)) {
      sub_.reset();
      return false;
    }
    auto r = eval(heartbeat_, {node, std::to_string(kLease.count()), "1"});
    if (!r || r->Int() != 1) {
      sub_.reset();
      return false;
    }
    std::lock_guard lock(mu_);
    if (subLost_) return false;
    node_ = node;
    up_ = true;
    Logf("store: connected to %s:%s node=%s", opts_.host.c_str(), opts_.port.c_str(), node.c_str());
    return true;
  }

  const ShareLimits limits_;
  const RedisOptions opts_;
  RedisClient client_;
  const RedisScript create_ = script(kCreate), delete_ = script(kDelete), joinSender_ = script(kJoinSender),
                    leaveSender_ = script(kLeaveSender), joinReceiver_ = script(kJoinReceiver),
                    leaveReceiver_ = script(kLeaveReceiver), decide_ = script(kDecide), signal_ = script(kSignal),
                    watch_ = script(kWatch), unwatch_ = script(kUnwatch), heartbeat_ = script(kHeartbeat),
                    sweep_ = script(kSweep), leaveNode_ = script(kLeaveNode), stats_ = script(kStats);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool up_ = false;
  bool subLost_ = false;
  std::string node_;
  std::map<std::string, Local> conns_;
  std::map<std::pair<std::string, const Mailbox*>, std::string> byBox_;  // senders and relay connections
  std::map<std::pair<std::string, std::string>, std::string> byPeer_;    // receivers
  std::unique_ptr<RedisSubscription> sub_;  // owned by the monitor thread
  std::thread monitor_;
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> crossNode_{0};
  SteadyClock::time_point nextSweep_{};  // the sweeper's thread only
};

}  // namespace

std::unique_ptr<Registry> NewRedisRegistry(ShareLimits limits, RedisOptions opts) {
  return std::make_unique<RedisRegistry>(std::move(limits), std::move(opts));
}

}  // namespace tolvek::server
