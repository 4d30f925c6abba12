// A scripted server for the network tests: it listens on 127.0.0.1 (a free
// port) and hands each accepted connection to a handler on its own thread,
// which reads and writes with blocking calls: HTTP requests and answers,
// the WebSocket upgrade and messages, or raw bytes. Tests use it to see the
// exact bytes the client sends and to give answers that the real server
// never gives.
//
// With a certificate and key it speaks TLS and records the name that each
// client asked for (SNI).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvek::client {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // The value of the first header with this name (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct RawMessage {
  bool text = false;
  std::string data;
};

class RawConn {
 public:
  virtual ~RawConn() = default;
  // Reads one HTTP request, body included; false when the client is gone.
  virtual bool ReadRequest(RawRequest& out) = 0;
  // Answers with a status line, the headers, Content-Length and the body.
  virtual bool Respond(int status, std::string_view reason, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  // Writes bytes as they are.
  virtual bool WriteRaw(std::string_view bytes) = 0;
  // Completes the WebSocket upgrade of the request last read.
  virtual bool AcceptWebSocket() = 0;
  // After the upgrade: one whole message, or false when it fails.
  virtual bool ReadMessage(RawMessage& out) = 0;
  virtual bool WriteMessage(std::string_view data, bool text) = 0;
  // Shuts the connection (the client sees its end).
  virtual void Close() = 0;
  // The server name the client sent in its TLS hello ("" for none).
  virtual std::string ServerName() const = 0;
};

class RawPeer {
 public:
  using Handler = std::function<void(RawConn&)>;

  // Plain TCP, or TLS when certFile and keyFile (PEM) are given.
  static Result<std::unique_ptr<RawPeer>> Start(Handler handler, const std::string& certFile = "",
                                               const std::string& keyFile = "");
  ~RawPeer();  // stops accepting, shuts every connection, joins the threads
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https" with TLS).
  std::string BaseURL() const;
  int Accepted() const { return accepted_.load(); }

  struct Impl;

 private:
  RawPeer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<int> accepted_{0};
};

}  // namespace tolvek::client
