// The share service: creating and deleting a share over HTTP, and the
// refusal body that the server sends when it says no.
//
// Each request opens its own connection on the network thread and closes it
// before the call returns; the caller waits for the answer. The time limit
// of the HttpClient and the caller's context both close the connection at
// once when they end first.

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "client/net/io.h"
#include "client/net/net.h"
#include "client/net/asio_util.h"

// g++ 12 takes the frame of a coroutine that awaits another one for a
// mismatched new/delete pair once both are inlined (the frame's own
// operator new and delete are used); the warning is wrong here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvek::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using detail::Endpoint;
using detail::tcp;

// A JSON object with a non-empty string "code" becomes a server error carrying that code; any
// other body is dropped and the status line is reported instead. A 503 with {"code":"busy"} gives
// the code busy, while a 500 with the body oops gives "server returned 500 Internal Server Error".
Error decodeError(int status, std::string_view reason, std::string_view body) {
  if (auto v = ParseJson(body); v && v->is_object()) {
    std::string code;
    if (ReadString(v->get_object(), "code", code).ok() && !code.empty()) {
      return NewServerError(std::move(code));
    }
  }
  std::string text = std::to_string(status);
  // Fills in the standard phrase when the server sent none. The cast below runs only for a number
  // that Beast recognises, so 404 gains "Not Found" while 799 stays a bare number.
  if (reason.empty() && http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
    reason = http::obsolete_reason(static_cast<http::status>(status));
  }
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return Error::New("server returned " + text);
}

// The link carries the secret itself, which CreateShare never puts in its request; only the auth
// key derived from it is sent.
std::string Share::Link() const { return FormatLink(BaseURL, ID, Secret); }

namespace {

// 1,048,576 bytes. The parser fails the read once a body exceeds this, so a server cannot make the
// client buffer without bound.
constexpr size_t kBodyLimit = 1 << 20;

// Filled by exchange on the network thread and read by the waiting caller in roundTrip, which
// looks at it only after exchange has ended without an error.
struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::string body;
};

// Runs one request in fixed order: lookup, connect, TLS handshake when Stream is the TLS type,
// write, read. Parameters are taken by value because the coroutine frame must own them across
// every suspension. The first failing step ends it, and *out is written only after a complete
// response.
template <class Stream>
asio::awaitable<Error> exchange(std::shared_ptr<detail::PendingOp> st,
                                std::shared_ptr<HttpAnswer> out, Endpoint ep,
                                std::shared_ptr<asio::ssl::context> tls,
                                http::request<http::string_body> req) {
  using asio::as_tuple;
  using asio::use_awaitable;
  auto results = co_await detail::lookup(st, ep.host, ep.port);
  if (!results) co_return results.error();

  std::unique_ptr<Stream> stream;
  if constexpr (std::is_same_v<Stream, detail::TlsStream>) {
    stream = std::make_unique<Stream>(io::Service(), *tls);
  } else {
    stream = std::make_unique<Stream>(io::Service());
  }
  // closeConn is cleared when the stream it closes goes away.
  ScopeExit guard([&op = *st] { op.closeConn = nullptr; });
  // Holds a raw pointer to the stream. The guard is declared after the stream and so is destroyed
  // before it, which keeps closeConn from outliving what it points to on every early co_return.
  st->closeConn = [s = stream.get()] { beast::get_lowest_layer(*s).close(); };

  auto& tcpStream = beast::get_lowest_layer(*stream);
  if (Error e = co_await detail::connectTo(st, tcpStream, std::move(*results), ep.hostPort); !e.ok()) {
    co_return e;
  }
  if constexpr (std::is_same_v<Stream, detail::TlsStream>) {
    if (Error e = co_await detail::handshakeTLS(st, *stream, ep.host); !e.ok()) co_return e;
  }
  // Stops here if the operation was aborted during the earlier steps, so that no request is
  // written for a caller who has given up.
  if (st->aborted) co_return detail::ioError("write", asio::error::operation_aborted);

  auto [wec, written] = co_await http::async_write(*stream, req, as_tuple(use_awaitable));
  if (wec) co_return detail::ioError("write", wec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [ec, read] = co_await http::async_read(*stream, buffer, parser, as_tuple(use_awaitable));
  // need_eof is true only when the response gives neither a length nor chunks. A body cut short of
  // its Content-Length therefore still fails with the truncation error. put_eof may set ec again,
  // so the check below covers both paths.
  if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) {
    // A TLS peer that ends a body delimited by the connection's end
    // without closing TLS: the body is complete.
    ec = {};
    parser.put_eof(ec);
  }
  if (ec) co_return detail::ioError("read", ec);
  auto& res = parser.get();
  out->status = res.result_int();
  out->reason = std::string(res.reason());
  out->body = std::move(res.body());
  tcpStream.close();
  co_return Error();
}

// "Post" and "Delete": how a failed request names itself.
std::string methodName(http::verb v) {
  std::string s(http::to_string(v));
  // Starting at 1 keeps the capital: "DELETE" becomes "Delete".
  for (size_t i = 1; i < s.size(); i++) {
    s[i] = LowerASCII(s[i]);
  }
  return s;
}

// Any HTTP status counts as success here, so callers must compare it themselves. Errors mean that
// no complete answer arrived, and each starts with the method and the quoted URL.
Result<HttpAnswer> roundTrip(const Context& ctx, const HttpClient& client,
                             const NetTimings& timings, http::verb method, const std::string& url,
                             std::initializer_list<std::pair<http::field, std::string>> headers,
                             std::string body) {
  std::string prefix = methodName(method) + " " + Quote(url) + ": ";
  auto ep = detail::parseEndpoint(url, false);
  if (!ep) return ep.error().Wrap(prefix);
  std::shared_ptr<asio::ssl::context> tls;
  if (ep->tls) {
    auto t = detail::tlsContext();
    if (!t) return t.error().Wrap(prefix);
    tls = *t;
  }

  // 11 is Beast's way to write HTTP/1.1.
  http::request<http::string_body> req{method, ep->target, 11};
  req.set(http::field::host, ep->hostPort);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  // Must follow the body assignment, since it derives the length header from the body's size.
  req.prepare_payload();

  auto op = std::make_shared<detail::PendingOp>(timings);
  auto answer = std::make_shared<HttpAnswer>();
  Clock::duration timeout = client.Timeout;
  // The lambda is not mutable, so ep and req are copied into the coroutine's parameters and do not
  // depend on the lambda's lifetime. op and answer are shared with this function, which reads them
  // afterwards.
  Error err = detail::runPending(
      ctx, op, timeout, [op, answer, ep = std::move(*ep), tls, req = std::move(req)] {
        if (ep.tls) return exchange<detail::TlsStream>(op, answer, ep, tls, req);
        return exchange<beast::tcp_stream>(op, answer, ep, nullptr, req);
      });
  if (err.ok()) return std::move(*answer);
  // The order matters: an ended context or an expired limit closes the connection, and err would
  // then show only the resulting I/O failure. The cause is looked for first, and err is the last
  // resort.
  if (ctx.Done()) return ctx.Err().Wrap(prefix);
  if (op->timedOut) {
    return Error::New(prefix + "no complete answer within " + detail::durationText(timeout));
  }
  return err.Wrap(prefix);
}

// Clamps on both sides before converting. With nanosecond ticks kMax is 9223372035, so a larger
// count of seconds is cut to that value instead of overflowing in the multiplication.
std::chrono::system_clock::time_point unixTime(int64_t secs) {
  using namespace std::chrono;
  // Keep far-off times representable instead of overflowing.
  constexpr int64_t kMax = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (secs > kMax) secs = kMax;
  if (secs < -kMax) secs = -kMax;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs)));
}

}  // namespace

// Makes the secret locally and tells the server only the derived auth key and whether a password
// is set. The secret and keys are attached to the share after the server has accepted it.
Result<Share> CreateShare(const Context& ctx, const HttpClient& http, std::string_view baseURL,
                          const ShareOptions& opts, const NetTimings& timings) {
  Bytes secret = protocol::NewLinkSecret();
  auto keys = protocol::DeriveKeys(secret, opts.Password);
  if (!keys) return keys.error();

  JsonWriter w;
  w.BeginObject();
  w.Key("auth").String(Base64URLEncode(keys->Auth));
  if (!opts.Invite.empty()) w.Key("invite").String(opts.Invite);
  w.Key("maxReceivers").Int(opts.MaxReceivers);
  w.Key("password").Bool(!opts.Password.empty());
  w.Key("requireApproval").Bool(opts.RequireApproval);
  // duration_cast truncates towards zero: 1.9 seconds is sent as 1, and 500 ms as 0.
  w.Key("ttlSeconds").Int(std::chrono::duration_cast<std::chrono::seconds>(opts.TTL).count());
  w.EndObject();

  std::string url = std::string(baseURL) + std::string(protocol::kSessionsPath);
  auto answer = roundTrip(ctx, http, timings, http::verb::post, url,
                          {{http::field::content_type, "application/json"}}, w.Take());
  if (!answer) return answer.error();
  // Only 201 will do; even a 200 with a well-formed share in its body is turned into an error.
  if (answer->status != 201) return decodeError(answer->status, answer->reason, answer->body);

  auto v = ParseJson(answer->body);
  if (!v) return v.error();
  Share share;
  int64_t expiresAt = 0;
  // A JSON null is treated like an empty object: id and token stay empty and the expiry stays at
  // 0, the 1970 epoch. Arrays, strings and numbers are refused.
  if (v->is_object()) {
    const boost::json::object& o = v->get_object();
    if (Error e = ReadString(o, "id", share.ID); !e.ok()) return e;
    if (Error e = ReadString(o, "senderToken", share.SenderToken); !e.ok()) return e;
    if (Error e = ReadInt64(o, "expiresAt", expiresAt); !e.ok()) return e;
  } else if (!v->is_null()) {
    return Error::New("json: the answer to a new share is not a JSON object");
  }
  share.BaseURL = std::string(baseURL);
  share.Secret = std::move(secret);
  share.Keys = std::move(*keys);
  share.ExpiresAt = unixTime(expiresAt);
  return share;
}

// Needs only BaseURL, ID and SenderToken. Success is exactly 204, so revoking a share that the
// server no longer knows returns its refusal as an error.
Error Share::Revoke(const Context& ctx, const HttpClient& http, const NetTimings& timings) const {
  std::string url = BaseURL + protocol::SessionPath(ID);
  auto answer = roundTrip(ctx, http, timings, http::verb::delete_, url,
                          {{http::field::authorization, "Bearer " + SenderToken}}, "");
  if (!answer) return answer.error();
  if (answer->status != 204) return decodeError(answer->status, answer->reason, answer->body);
  return Error();
}

}  // namespace tolvek::client
