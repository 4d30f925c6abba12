// Test helpers: the real tolvek-server as a child process, and a small
// blocking HTTP and WebSocket client with time limits on every call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/testing/files.h"
#include "base/testing/process.h"
#include "protocol/control.h"
#include "protocol/wire.h"

namespace tolvek::server {
using protocol::ControlMessage;
}  // namespace tolvek::server

namespace tolvek::server::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The tolvek-server binary of this suite as a child process (a Process of
// base/testing underneath), with the suite's defaults: it listens on
// 127.0.0.1 port 0 unless the arguments say otherwise, serves from the run's
// shared store in a store run, and ignores the invitation codes of the
// test's environment. Its standard error goes to a file in a temporary
// folder that Log() reads, or with `stderrPipe` to a named pipe whose
// reading end StderrFd() gives, so that a test can stop reading it.
class ServerUnderTest {
 public:
  // Starts the binary with `args`; `env` adds "NAME=value" entries.
  static Result<std::unique_ptr<ServerUnderTest>> Start(std::vector<std::string> args,
                                                        std::vector<std::string> env = {}, bool stderrPipe = false);
  // Kills the server (SIGKILL) if it is still running.
  ~ServerUnderTest();
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  const std::string& Base() const { return base_; }
  pid_t Pid() const { return process_->pid(); }
  std::string Log() const;
  int StderrFd() const { return errFd_; }
  void CloseStderr();
  // The process's peak resident memory in KiB (VmHWM), or -1.
  int64_t PeakRssKiB() const;
  // Sends a signal.
  void Signal(int sig);
  // Waits for the process to end: the exit code, 128+signal when a signal
  // ended it, or -1 when it still runs after the timeout (it is left running).
  int Wait(Millis timeout);

 private:
  ServerUnderTest() = default;

  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string base_;
  int errFd_ = -1;
};

// While one lives, the connections this thread opens leave from `addr`
// (any 127.x.y.z works on loopback), so that a test can be several clients.
class SourceAddress {
 public:
  explicit SourceAddress(std::string addr);
  ~SourceAddress();
  SourceAddress(const SourceAddress&) = delete;
  SourceAddress& operator=(const SourceAddress&) = delete;

 private:
  std::string previous_;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const;
};

// One HTTP/1.1 request on a fresh connection.
Result<HttpReply> Http(const std::string& base, const std::string& method, std::string_view target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       Millis timeout = 5000ms);

// Writes raw bytes on a fresh TCP connection and returns all that comes back
// until the server closes or the time is up.
Result<std::string> RawExchange(const std::string& base, const std::string& bytes, Millis timeout = 5000ms);

// The value of a metric line "name value" of GET /metrics, or -1.
int64_t Metric(const std::string& base, const std::string& name);
// Waits until the metric has the value; false when the time is up.
bool WaitMetric(const std::string& base, const std::string& name, int64_t value, Millis timeout = 5000ms);

// The code of the server's refusal; for an error that is not a refusal (or
// for success), "not a refusal: " and its message, so that a check of the
// code needs no check before it and a wrong error fails it rather than
// ending the test.
std::string RefusalCode(const Error& e);

// A fresh share on `base`: auth is base64url of 32 bytes of `keyByte`.
struct ShareInfo {
  std::string id, token, auth;
  int64_t expiresAt = 0;
};
std::string AuthFor(uint8_t keyByte);
Result<ShareInfo> CreateShare(const std::string& base, int64_t maxReceivers = 1, bool requireApproval = false,
                              int64_t ttlSeconds = 0, uint8_t keyByte = 7, const std::string& invite = "");

struct WsMessage {
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  virtual ~WsClient() = default;
  // Opens base + path (ws for http, wss for https; a wss client trusts any
  // certificate). When the server refuses the upgrade with an HTTP answer,
  // the error message is "refused STATUS BODY" and *refusal is filled.
  static Result<std::unique_ptr<WsClient>> Dial(const std::string& base, std::string_view path,
                                                HttpReply* refusal = nullptr);

  virtual Error SendText(std::string_view text) = 0;
  virtual Error SendBinary(std::string_view bytes) = 0;
  virtual Result<WsMessage> Read(Millis timeout = 5000ms) = 0;
  // Closes the TCP connection at once.
  virtual void Kill() = 0;
  // Shuts the socket down; unlike Kill, safe while another thread is in a call.
  virtual void Shutdown() = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  virtual void SetWriteTimeout(Millis timeout) = 0;

  // Sends the message as JSON text.
  Error Send(const ControlMessage& m) { return SendText(m.Encode()); }
  // Reads one text message and decodes it; the raw text goes to *raw.
  Result<ControlMessage> ReadMessage(Millis timeout = 5000ms, std::string* raw = nullptr);
  // True when the connection ends (or only a "closed" message comes, which
  // is skipped) within the time.
  bool WaitGone(Millis timeout = 5000ms);
};

ControlMessage Hello(const std::string& role, const std::string& session);
// The relay greetings of a share's sender for receiver `peer`, and of the
// receiver that got the join reply `reply`.
ControlMessage RelaySenderHello(const ShareInfo& s, const std::string& peer);
ControlMessage RelayReceiverHello(const ShareInfo& s, const ControlMessage& reply);
// `n` bytes drawn from `seed`.
std::string RandomBytes(size_t n, uint32_t seed);

// Joined control connections.
Result<std::unique_ptr<WsClient>> DialSender(const std::string& base, const ShareInfo& s, std::string* reply = nullptr);
struct Joined {
  std::unique_ptr<WsClient> ws;
  ControlMessage reply;
  std::string raw;
};
Result<Joined> DialReceiver(const std::string& base, const ShareInfo& s);
// A new share with `maxReceivers` places on `createOn` and one receiver
// joined on `joinOn` (another node of a cluster, or the same server).
struct ShareWithReceiver {
  ShareInfo share;
  Joined receiver;
};
Result<ShareWithReceiver> CreateShareWithReceiver(const std::string& createOn, const std::string& joinOn,
                                                  int64_t maxReceivers);
// A relay connection greeted, with the server's first answer in *answer
// (normally "ready").
Result<std::unique_ptr<WsClient>> DialRelay(const std::string& base, const ControlMessage& greeting, ControlMessage* answer);

// Both legs of one relay pair, dialed at the same time: the sender's
// greeting on `senderBase` and, once `beforeReceiver` (when given) has
// returned, the receiver's on `receiverBase`. Each leg with its answer.
struct RelayLegs {
  Result<std::unique_ptr<WsClient>> sender = Error::New("not dialed");
  Result<std::unique_ptr<WsClient>> receiver = Error::New("not dialed");
  ControlMessage senderAnswer, receiverAnswer;
};
RelayLegs DialRelayLegs(const std::string& senderBase, const ControlMessage& senderHello,
                        const std::string& receiverBase, const ControlMessage& receiverHello,
                        const std::function<void()>& beforeReceiver = {});
// The legs as DialRelayLegs opens them, each answered exactly
// {"t":"ready"}; the error says which leg failed and how.
struct RelayPair {
  std::unique_ptr<WsClient> sender, receiver;
};
Result<RelayPair> OpenRelayPair(const std::string& senderBase, const ControlMessage& senderHello,
                                const std::string& receiverBase, const ControlMessage& receiverHello,
                                const std::function<void()>& beforeReceiver = {});

}  // namespace tolvek::server::testing
