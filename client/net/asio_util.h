// Asio and OpenSSL helpers shared by the HTTP and WebSocket code of the
// client layer. Internal; include only from the network .cc files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"
#include "client/net/io.h"
#include "client/net/internal.h"
#include "client/net/net.h"

namespace tolvek::client::detail {

using tcp = boost::asio::ip::tcp;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The client TLS settings: peer verification against the default trust
// store (SSL_CERT_FILE and SSL_CERT_DIR as OpenSSL reads them). Made again
// when those variables change, so that a process that sets them later still
// gets them. On Windows the authorities that the system's certificate
// store trusts are added as well (addSystemTrust), as the store holds them
// when the settings are made.
Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext();

#if defined(_WIN32)
// Adds to store the system's trusted roots ("ROOT") fit for server
// authentication, and its intermediate authorities ("CA") that are not
// self-signed, leaving out what "Disallowed" holds. The count added.
int addSystemTrust(X509_STORE* store);
// The same from the given certificate stores (HCERTSTORE; any may be null).
int addTrustFrom(X509_STORE* store, void* roots, void* intermediates, void* disallowed);
#endif

// Sets SNI (for a host name, not an address), the host name or address that
// the certificate must match, and peer verification on one connection.
Error configureTLS(SSL* ssl, const std::string& host);

// The error of a failed TLS handshake: a certificate failure names what
// OpenSSL found wrong ("tls: failed to verify certificate: ...").
Error tlsError(SSL* ssl, const boost::system::error_code& ec);

// A platform failure as an error: prefix ": " message.
Error ioError(std::string_view prefix, const boost::system::error_code& ec);

// One opening or request in progress on a loop: the network thread's, or
// (with `own`) a connection's own loop that the caller of runPending runs.
// Its time limit, the bounds of its steps, and how to close its connection
// when the limit or the caller's context ends it early. Touched on the loop
// only until runPending returns.
struct PendingOp {
  explicit PendingOp(NetTimings t, std::shared_ptr<boost::asio::io_context> own = nullptr)
      : timings(std::move(t)), loop(std::move(own)) {}
  const NetTimings timings;  // the connect and TLS bounds, the lookup hook
  // Kept alive for whoever still posts to it: a late lookup answer, the
  // context's hook.
  const std::shared_ptr<boost::asio::io_context> loop;
  boost::asio::io_context& ioc() { return loop ? *loop : io::Service(); }
  boost::asio::steady_timer limit{ioc()};
  boost::asio::steady_timer wake{ioc()};  // what a name lookup waits on
  std::function<void()> closeConn;  // set by the steps while they hold a connection
  bool timedOut = false;            // the limit ended it
  bool aborted = false;             // the limit or the context ended it: no further step starts

  void abort();
};

// Resolves host and port for the steps of op. The lookup itself runs on a
// thread of its own, since the system's resolver cannot be interrupted: an
// abort ends the wait at once and the lookup's late answer is dropped. A
// numeric address with a numeric port needs no lookup; any other lookup
// first runs the beforeLookup hook of op's timings, on its own thread.
boost::asio::awaitable<Result<tcp::resolver::results_type>> lookup(std::shared_ptr<PendingOp> op,
                                                                    std::string host, std::string port);

// Connects the stream to one of the addresses within the connect bound of
// op's timings.
// "dial tcp HOSTPORT: " and the cause on failure.
boost::asio::awaitable<Error> connectTo(std::shared_ptr<PendingOp> op, boost::beast::tcp_stream& stream,
                                        tcp::resolver::results_type results, std::string hostPort);

// Configures TLS on the stream and runs the client handshake within the TLS
// bound of op's timings.
boost::asio::awaitable<Error> handshakeTLS(std::shared_ptr<PendingOp> op, TlsStream& stream,
                                           std::string host);

// Runs the coroutine that steps() makes on op's loop, under the time limit
// (none when zero or less) and the context, and waits for it to end; a
// connection's own loop is run on the calling thread meanwhile. Returns its
// error: the context's if it had already ended, and whatever the steps saw
// when the limit or the context cut them short.
Error runPending(const Context& ctx, const std::shared_ptr<PendingOp>& op, Clock::duration limit,
                 std::function<boost::asio::awaitable<Error>()> steps);

}  // namespace tolvek::client::detail
