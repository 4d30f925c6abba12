// The control channel: the message format, the Control connection, the
// sender's and the receivers' greetings, and the keep-alive.

#include <boost/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "client/net.h"
#include "client/net_internal.h"

namespace tolvek::client {

namespace {

// Turns control messages into JSON text and back, and carries them over a WebSocket connection.
// Decoding parses the text for the typed fields, then scans the same text again to keep the data
// member exactly as it was written. The dial functions connect, send a hello with the caller's
// credentials and take the next message as the reply, closing the connection if either step fails.
// After that, sends from several tasks share one lock, while receiving takes none. The ping loop
// is one such sender and runs until its context ends or a send fails.
constexpr std::string_view kControlPath = "/api/v1/ws/control";

// Folds only A to Z, so bytes outside ASCII must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scanners over text already checked to be valid JSON.
void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && isSpace(s[i])) i++;
}

// Expects i on the opening quote and leaves it just past the closing one. A backslash takes the
// next character with it, so an escaped quote does not end the string: "a\"b" moves i from 0 to 6.
void skipString(std::string_view s, size_t& i) {
  i++;  // opening quote
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  i++;  // closing quote
}

void skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return;
  if (s[i] == '"') {
    skipString(s, i);
    return;
  }
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds because valid JSON nests them properly. Strings are
    // skipped whole, so a brace inside one does not count.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') depth--;
      i++;
      if (depth == 0) return;
    }
    return;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) i++;
}

// The raw text of the last member of the top-level object whose name
// matches `name` in any ASCII letter case.
std::optional<std::string_view> rawMember(std::string_view s, std::string_view name) {
  // The result is a view into s and lives only as long as that text. For {"T":"x", "Data":[1, 2]}
  // and the name data it is [1, 2], inner space included; text that is not an object gives
  // nothing.
  std::optional<std::string_view> found;
  size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return found;
  i++;
  skipSpace(s, i);
  while (i < s.size() && s[i] == '"') {
    size_t k = i;
    skipString(s, i);
    std::string_view rawKey = s.substr(k, i - k);
    skipSpace(s, i);
    i++;  // ':'
    skipSpace(s, i);
    size_t v = i;
    skipValue(s, i);
    std::string_view value = s.substr(v, i - v);
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key = std::string(rawKey.substr(1, rawKey.size() - 2));
    } else if (auto parsed = ParseJson(rawKey); parsed && parsed->is_string()) {
      key = std::string(parsed->get_string());
    }
    if (equalFold(key, name)) found = value;
    skipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      i++;
      skipSpace(s, i);
    }
  }
  return found;
}

const char* kindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::null: return "null";
    case boost::json::kind::object: return "object";
    // Signed, unsigned and floating-point kinds all land here.
    default: return "number";
  }
}

}  // namespace

std::string ControlMessage::Encode() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("t").String(T);
  const std::pair<const char*, const std::string*> strings[] = {
      {"role", &Role}, {"session", &Session}, {"token", &Token}, {"auth", &Auth},
      {"peer", &Peer}, {"secret", &Secret},   {"to", &To},       {"from", &From},
      {"code", &Code},
  };
  for (const auto& [name, value] : strings) {
    // Empty strings are left out, so a receiver cannot tell an empty field from an absent one.
    if (!value->empty()) w.Key(name).String(*value);
  }
  // Tests whether the value is set, not whether it is true: an explicit false is still written.
  if (Approved) w.Key("approved").Bool(*Approved);
  if (SenderOnline) w.Key("senderOnline").Bool(*SenderOnline);
  if (ExpiresAt != 0) w.Key("expiresAt").Int(ExpiresAt);
  // Copied in unquoted, so Data must already be valid JSON; sendControl checks that before it
  // encodes.
  if (!Data.empty()) w.Key("data").Raw(Data);
  w.EndObject();
  return w.Take();
}

Result<ControlMessage> ControlMessage::Decode(std::string_view json) {
  auto v = ParseJson(json);
  if (!v) return v.error();
  ControlMessage m;
  // A bare null decodes to an empty message, not to an error.
  if (v->is_null()) return m;
  if (!v->is_object()) {
    return Error::New(std::string("json: cannot read a JSON ") + kindOf(*v) +
                      " as a control message");
  }
  const boost::json::object& o = v->get_object();
  const std::pair<const char*, std::string*> strings[] = {
      {"t", &m.T},       {"role", &m.Role},     {"session", &m.Session},
      {"token", &m.Token}, {"auth", &m.Auth},   {"peer", &m.Peer},
      {"secret", &m.Secret}, {"to", &m.To},     {"from", &m.From},
      {"code", &m.Code},
  };
  for (const auto& [name, out] : strings) {
    if (Error e = ReadString(o, name, *out); !e.ok()) return e;
  }
  if (Error e = ReadOptionalBool(o, "approved", m.Approved); !e.ok()) return e;
  if (Error e = ReadOptionalBool(o, "senderOnline", m.SenderOnline); !e.ok()) return e;
  if (Error e = ReadInt64(o, "expiresAt", m.ExpiresAt); !e.ok()) return e;
  // A null data member leaves Data empty, the same as a missing one.
  if (const boost::json::value* d = FindMember(o, "data"); d && !d->is_null()) {
    // Prefers the original text, since serializing the parsed value again could change spacing or
    // the spelling of numbers.
    if (auto raw = rawMember(json, "data")) {
      m.Data = std::string(*raw);
    } else {
      m.Data = boost::json::serialize(*d);
    }
  }
  return m;
}

namespace detail {

Error sendControl(const Context& ctx, WsConn& ws, const ControlMessage& msg) {
  if (!msg.Data.empty()) {
    if (auto v = ParseJson(msg.Data); !v) {
      return Error::Wrapping("json: the data of a " + Quote(msg.T) + " message is not JSON: " +
                                 v.error().Message(),
                             v.error());
    }
  }
  std::string json = msg.Encode();
  // Set anew for each message. It stays on the connection afterwards, which is why the relay dial
  // clears it once its greeting is done.
  ws.SetWriteDeadline(writeDeadline(ctx));
  return ws.Write(ctx, AsBytes(json), true);
}

Result<ControlMessage> recvControl(const Context& ctx, WsConn& ws) {
  auto m = ws.Read(ctx, 512);
  if (!m) return m.error();
  auto cm = ControlMessage::Decode(AsText(m->data));
  if (!cm) return cm.error();
  // A closing notice becomes an error carrying the server's code, so callers never see a message
  // of type closed.
  if (cm->T == "closed") return NewServerError(cm->Code);
  return cm;
}

}  // namespace detail

Control::Control(std::shared_ptr<detail::WsConn> ws) : ws_(std::move(ws)) {
  // A server's messages on this channel are small; a larger one would only
  // hold memory.
  ws_->SetReadLimit(detail::kMaxControlMessage);
}

Control::~Control() {
  if (ws_) ws_->Close();
}

Error Control::Send(const Context& ctx, ControlMessage msg) {
  // Held across both the deadline and the write, so a ping and another task's message go out one
  // after the other.
  std::lock_guard<std::mutex> lk(writeMu_);
  return detail::sendControl(ctx, *ws_, msg);
}

Result<ControlMessage> Control::Recv(const Context& ctx) { return detail::recvControl(ctx, *ws_); }

Error Control::Close() {
  // Takes no lock, so it can be called while a Send is still holding writeMu_.
  ws_->Close();
  return Error();
}

namespace {

struct ControlJoin {
  std::unique_ptr<Control> control;
  ControlMessage reply;
};

Result<ControlJoin> dialControl(const Context& ctx, std::string_view baseURL,
                                ControlMessage greeting) {
  auto ws = detail::dial(ctx, baseURL, kControlPath);
  if (!ws) return ws.error();
  auto control = std::make_unique<Control>(*ws);
  // Set here for both roles; callers fill in only the role and its credentials.
  greeting.T = "hello";
  if (Error e = control->Send(ctx, std::move(greeting)); !e.ok()) {
    (void)control->Close();
    return e;
  }
  auto reply = control->Recv(ctx);
  if (!reply) {
    (void)control->Close();
    return reply.error();
  }
  return ControlJoin{std::move(control), std::move(*reply)};
}

}  // namespace

Result<std::unique_ptr<Control>> DialSender(const Context& ctx, const Share& share) {
  ControlMessage hello;
  hello.Role = "sender";
  hello.Session = share.ID;
  hello.Token = share.SenderToken;
  auto join = dialControl(ctx, share.BaseURL, std::move(hello));
  if (!join) return join.error();
  // The reply's contents are dropped: for a sender it matters only that one arrived and was not a
  // closing notice.
  return std::move(join->control);
}

Result<ReceiverJoin> DialReceiver(const Context& ctx, std::string_view baseURL,
                                  std::string_view shareID, ByteView auth) {
  ControlMessage hello;
  hello.Role = "receiver";
  hello.Session = std::string(shareID);
  hello.Auth = Base64URLEncode(auth);
  auto join = dialControl(ctx, baseURL, std::move(hello));
  if (!join) return join.error();
  ReceiverJoin out;
  out.control = std::move(join->control);
  // Peer and Secret are what DialRelayReceiver later presents to join the relay.
  out.ticket.Peer = join->reply.Peer;
  out.ticket.Secret = join->reply.Secret;
  // A flag the server left out counts as false, so the receiver is treated as not yet approved.
  out.ticket.Approved = join->reply.Approved.value_or(false);
  out.ticket.SenderOnline = join->reply.SenderOnline.value_or(false);
  // Anything past the year 9999 is not a time this side can represent.
  if (join->reply.ExpiresAt > 0 && join->reply.ExpiresAt < 253402300800) {
    // Whole seconds since the Unix epoch: 1700000000 becomes 14 November 2023, 22:13:20 UTC. Zero,
    // negative and too large values leave the ticket's default.
    out.ticket.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(join->reply.ExpiresAt));
  }
  return out;
}

void keepAlive(const Context& ctx, CompletionGroup& group, Control& control) {
  keepAlive(ctx, group, control, std::chrono::seconds(30));
}

// The caller must have called group.Add() beforehand; the local guard calls Done() on every
// return. A failed ping ends the loop without closing the channel or reporting anything, so that
// is left to the caller.
void keepAlive(const Context& ctx, CompletionGroup& group, Control& control,
               Clock::duration period) {
  struct MarkDone {
    CompletionGroup& g;
    ~MarkDone() { g.Done(); }
  } done{group};
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    if (ctx.WaitUntil(next)) return;
    ControlMessage ping;
    ping.T = "ping";
    if (!control.Send(ctx, std::move(ping)).ok()) return;
    next += period;
    // Pings keep to a fixed schedule unless a send overruns it. With a 30 second period, a ping
    // due at 30 that finishes at 65 would make the next due at 60, already past, so it moves to 95
    // instead of going out at once.
    if (Clock::time_point now = Clock::now(); next <= now) next = now + period;
  }
}

}  // namespace tolvek::client
