// The HTTP side of the server: the share API, health, metrics and the page
// shown to a person who opens a share link in a browser.
#include <boost/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "protocol/wire.h"
#include "server/log.h"
#include "server/net.h"

namespace tolvek::server {
namespace {

// The page for GET /r/{id}. It must never be able to read the link's
// fragment, which holds the link secret: it carries no script, and the
// Content-Security-Policy below forbids every script.
constexpr std::string_view kLinkPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>tolvek share</title>
<style>
body{font-family:system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em;line-height:1.5;color:#222}
code,pre{background:#f3f3f3;border-radius:4px}
pre{padding:.8em;overflow-x:auto}
</style>
</head>
<body>
<h1>Someone shared files with you</h1>
<p>This link is received with <b>tolvek-cli</b>, not in a browser. The files travel
encrypted from the sender to you, and this server never sees them.</p>
<ol>
<li>Copy the <b>whole</b> link from your browser's address bar, including the part after
the <code>#</code>: that part is the key, and it never reaches this server.</li>
<li>In a terminal, run:
<pre>tolvek-cli receive "PASTE-THE-WHOLE-LINK-HERE"</pre>
Keep the quotes: the link contains a <code>#</code>.</li>
<li>Check the list of offered files and answer the question to receive them.</li>
</ol>
<p>If the sender set a password, tolvek-cli asks for it.</p>
</body>
</html>
)";

// No script-src is given, so scripts fall back to default-src 'none'; adding one would open that
// door again. style-src 'unsafe-inline' is what lets the page's own style block apply. base-uri,
// form-action and frame-ancestors do not fall back to default-src and have to be named.
constexpr const char* kPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// prepare_payload derives Content-Length from the body, so it must come after the body is set.
// Headers can still be added to the result, as the link page does. no-store matters most for a
// create, whose answer carries the sender token.
HttpResponse make(http::status status, unsigned version, std::string body, const char* type) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Turns a refusal code of the registry into a status; a code not listed here becomes 400, so a new
// code that means something else needs its own line.
http::status statusFor(std::string_view code) {
  if (code == "bad-request") return http::status::bad_request;
  if (code == "auth") return http::status::forbidden;
  if (code == "invite") return http::status::forbidden;
  if (code == "not-found") return http::status::not_found;
  if (code == "busy" || code == "closed") return http::status::service_unavailable;
  if (code == "rate-limited" || code == "too-many-connections") return http::status::too_many_requests;
  return http::status::bad_request;
}

// The checks run from cheap to costly: draining, rate limit, JSON, registry. The limit is asked
// before the body is parsed, so a stream of malformed bodies meets it too.
HttpResponse create(Core& core, const HttpRequest& req, const Origin& from) {
  const std::string& addr = from.addr;
  if (core.draining) return Refusal(core, http::status::service_unavailable, "closed", req.version());
  // Address and prefix are asked in one call, each with its own limit. With 2 per address and 5
  // per prefix, a third address of the prefix gets its first create and is refused its second, the
  // sixth of the prefix.
  if (!core.creates.AllowAll({{from.addr, core.opts.createsPerMinute},
                              {from.prefix, core.opts.createsPerMinutePerPrefix}})) {
    Logf("create refused code=rate-limited addr=%s", addr.c_str());
    return Refusal(core, http::status::too_many_requests, "rate-limited", req.version());
  }
  auto bad = [&] { return Refusal(core, http::status::bad_request, "bad-request", req.version()); };
  auto parsed = ParseJson(req.body());
  if (!parsed || !parsed->is_object()) return bad();
  const auto& obj = parsed->as_object();
  CreateRequest cr;
  // Only a member that cannot be read fails here. An absent optional one keeps the default of
  // CreateRequest, and no range is checked in this function. The chain stops at the first failure,
  // and the half-filled cr is dropped with it.
  if (!ReadString(obj, "auth", cr.auth).ok() || !ReadInt64(obj, "maxReceivers", cr.maxReceivers).ok() ||
      !ReadInt64(obj, "ttlSeconds", cr.ttlSeconds).ok() || !ReadBool(obj, "password", cr.password).ok() ||
      !ReadBool(obj, "requireApproval", cr.requireApproval).ok() ||
      !ReadString(obj, "invite", cr.invite).ok()) {
    return bad();
  }
  // The origin comes from the caller, never from the JSON, so a body cannot choose the address or
  // prefix its share counts against.
  cr.originAddr = from.addr;
  cr.originPrefix = from.prefix;
  auto created = core.registry->Create(cr);
  if (!created) {
    const auto* se = created.error().As<ServerError>();
    // A failure of the store is the server's: "busy", to try again later.
    std::string code = se ? se->Code : "busy";
    // The reason goes to the log alone; the client sees just the code. The temporary string behind
    // c_str() lives until the end of the whole Logf statement, so the pointer stays valid for the
    // call.
    Logf("create refused code=%s addr=%s%s%s", code.c_str(), addr.c_str(), se ? "" : " reason=",
         se ? "" : LogText(created.error().Message()).c_str());
    return Refusal(core, statusFor(code), code, req.version());
  }
  core.metrics.sharesCreated++;
  // The line leaves out the sender token, since whoever holds it can delete the share. The casts
  // make the 64-bit values match %lld on every platform.
  Logf("share created share=%s addr=%s maxReceivers=%lld ttl=%llds approval=%d password=%d",
       created->id.c_str(), addr.c_str(), static_cast<long long>(cr.maxReceivers),
       static_cast<long long>(cr.ttlSeconds), cr.requireApproval ? 1 : 0, cr.password ? 1 : 0);
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(created->id);
  w.Key("senderToken").String(created->senderToken);
  w.Key("expiresAt").Int(created->expiresAt);
  w.EndObject();
  return make(http::status::created, req.version(), w.Take(), "application/json");
}

// A missing or non-bearer header is answered 401 before the registry is asked; a token the
// registry rejects gives 403 through statusFor. Both carry the code "auth".
HttpResponse remove(Core& core, const HttpRequest& req, std::string_view id, const std::string& addr) {
  std::string_view authz = req[http::field::authorization];
  constexpr std::string_view kBearer = "bearer ";
  // The comparison is strict, so "Bearer " with nothing after it is refused as well. The scheme
  // matches in any case, while the token is passed on as it was sent.
  bool bearer = authz.size() > kBearer.size() && EqualFold(authz.substr(0, kBearer.size()), kBearer);
  if (!bearer) return Refusal(core, http::status::unauthorized, "auth", req.version());
  Error err = core.registry->Delete(id, authz.substr(kBearer.size()));
  if (!err.ok()) {
    const auto* se = err.As<ServerError>();
    std::string code = se ? se->Code : "busy";
    // On this path id is whatever the request named, perhaps no share at all, so it passes through
    // LogText before it reaches the log.
    Logf("delete refused share=%s code=%s addr=%s", LogText(id).c_str(), code.c_str(), addr.c_str());
    return Refusal(core, statusFor(code), code, req.version());
  }
  // id is a view into the request target with no terminating zero, hence the length given with
  // %.*s.
  Logf("share deleted share=%.*s addr=%s", static_cast<int>(id.size()), id.data(), addr.c_str());
  // A 204 has no body, so this answer does without make and its content type.
  HttpResponse res{http::status::no_content, req.version()};
  res.set(http::field::cache_control, "no-store");
  return res;
}

}  // namespace

// Without a '?' find returns npos and substr keeps the whole target; "/r/abc?x=1" gives "/r/abc".
// The result points into target and must not outlive it.
std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Each call counts one refusal under its code, so call it only for an answer that is sent. Status
// and code are independent: a wrong method is 405 with "bad-request".
HttpResponse Refusal(Core& core, http::status status, std::string_view code, unsigned version) {
  core.metrics.Refused(std::string(code));
  JsonWriter w;
  w.BeginObject().Key("code").String(code).EndObject();
  return make(status, version, w.Take(), "application/json");
}

// An empty result lets the upgrade go ahead; otherwise the response is the answer. The path is
// checked first, so an unknown one is 404 even while draining.
std::optional<HttpResponse> CheckUpgrade(Core& core, const HttpRequest& req) {
  std::string_view path = TargetPath(req.target());
  // Without a cluster secret this node links with no other.
  bool link = path == kNodeLinkPath && !core.opts.clusterSecret.empty();
  if (path != protocol::kControlPath && path != protocol::kRelayPath && !link) {
    return Refusal(core, http::status::not_found, "not-found", req.version());
  }
  if (req.method() != http::verb::get) {
    return Refusal(core, http::status::method_not_allowed, "bad-request", req.version());
  }
  if (core.draining) return Refusal(core, http::status::service_unavailable, "closed", req.version());
  return std::nullopt;
}

// Requests are counted before routing, so refused ones are included. In each route the path is
// settled before the method, which keeps 404 and 405 apart.
HttpResponse HandleHttp(Core& core, const HttpRequest& req, const Origin& from) {
  const std::string& addr = from.addr;
  core.metrics.httpRequests++;
  std::string_view path = TargetPath(req.target());
  auto method = req.method();
  auto wrongMethod = [&] {
    return Refusal(core, http::status::method_not_allowed, "bad-request", req.version());
  };
  if (path == protocol::kSessionsPath) {
    if (method != http::verb::post) return wrongMethod();
    return create(core, req, from);
  }
  // The rest must begin with a slash, so "/api/v1/sessionsx" is no session path and ends in the
  // 404 at the bottom.
  if (path.starts_with(protocol::kSessionsPath) && path.substr(protocol::kSessionsPath.size()).starts_with('/')) {
    std::string_view id = path.substr(protocol::kSessionsPath.size() + 1);
    // An empty id or a further slash is 404 whatever the method, because this comes before the
    // method check.
    if (id.empty() || id.find('/') != std::string_view::npos) {
      return Refusal(core, http::status::not_found, "not-found", req.version());
    }
    if (method != http::verb::delete_) return wrongMethod();
    return remove(core, req, id, addr);
  }
  if (path == "/healthz") {
    if (method != http::verb::get) return wrongMethod();
    if (core.draining) return Refusal(core, http::status::service_unavailable, "closed", req.version());
    // Built with make instead of Refusal: it carries a reason and does not count as a refusal.
    if (Error err = core.registry->Healthy(); !err.ok()) {
      JsonWriter w;
      w.BeginObject().Key("code").String("store-unavailable").Key("reason").String(err.Message()).EndObject();
      return make(http::status::service_unavailable, req.version(), w.Take(), "application/json");
    }
    return make(http::status::ok, req.version(), "ok\n", "text/plain; charset=utf-8");
  }
  if (path == "/metrics") {
    if (method != http::verb::get) return wrongMethod();
    // Draining is not checked here, so metrics can be read during a shutdown.
    return make(http::status::ok, req.version(),
                core.metrics.Render(core.registry->Stats(), core.conns.Open(), LogLinesDropped()),
                "text/plain; version=0.0.4; charset=utf-8");
  }
  // The id is not looked up: each gets the same page, which therefore does not tell whether a
  // share exists. The bare prefix without an id is 404.
  if (path.starts_with(protocol::kLinkPathPrefix) && path.size() > protocol::kLinkPathPrefix.size()) {
    if (method != http::verb::get) return wrongMethod();
    HttpResponse res = make(http::status::ok, req.version(), std::string(kLinkPage),
                            "text/html; charset=utf-8");
    res.set("Content-Security-Policy", kPageCSP);
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    return res;
  }
  return Refusal(core, http::status::not_found, "not-found", req.version());
}

}  // namespace tolvek::server
