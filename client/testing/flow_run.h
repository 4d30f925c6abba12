// What the tests of the sending and the receiving flow share: the flow on
// a task of its own over one end of an in-process pipe, and a scripted peer
// on the other end that the test drives record by record.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "client/engine/transport.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/pipe_transport.h"
#include "protocol/handshake.h"

namespace tolvek::client::testutil {

// How long a flow may take to return once the script lets it.
constexpr auto kFlowPrompt = std::chrono::seconds(10);

class FlowRun {
 public:
  using Flow = std::function<Error(const Context& ctx, std::shared_ptr<Transport> t)>;

  FlowRun(const FlowRun&) = delete;
  FlowRun& operator=(const FlowRun&) = delete;

  ScriptedPeer& peer() { return *peer_; }
  bool joined() const { return peer_ != nullptr; }
  void cancel() { ctx_.Cancel(); }

  // The flow's result, once it has returned.
  Error result() {
    if (result_.wait_for(kFlowPrompt) != std::future_status::ready) {
      ADD_FAILURE() << what_ << " did not return";
      ctx_.Cancel();
      if (peer_) peer_->Close();
    }
    return result_.get();
  }
  bool returned(std::chrono::milliseconds within) {
    return result_.wait_for(within) == std::future_status::ready;
  }
  // Cancels the flow's context: the flow must return within two seconds,
  // with the context's error.
  void expectCancelEndsIt() {
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    Error err = result();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
  }

  // Receives one record and checks its type; returns it.
  ScriptedPeer::Record expect(uint8_t type) {
    auto r = peer_->Recv(Context::Background());
    if (!r) {
      ADD_FAILURE() << "want type " << int(type) << ", got " << r.error().Message();
      return {};
    }
    EXPECT_EQ(r->type, type);
    return std::move(*r);
  }

  // Every record until the pipe closes.
  std::vector<ScriptedPeer::Record> drain() {
    std::vector<ScriptedPeer::Record> out;
    for (;;) {
      auto r = peer_->Recv(Context::Background());
      if (!r) return out;
      out.push_back(std::move(*r));
    }
  }

 protected:
  // what names the flow in failures ("Send").
  explicit FlowRun(const char* what) : what_(what) {}
  ~FlowRun() { stop(); }

  // Runs flow on its own task over one end of a pipe and joins the peer, in
  // peerRole, on the other. Called from the derived constructor's body, so
  // that whatever the flow's callbacks touch exists already.
  void start(Flow flow, protocol::Role peerRole, PipeOptions pipe = {},
             std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)> wrap = nullptr) {
    auto [mine, theirs] = NewPipe(pipe);
    std::shared_ptr<Transport> t = wrap ? wrap(mine) : mine;
    ctx_ = Context::Background().WithCancel();
    result_ = std::async(std::launch::async, [this, flow = std::move(flow), t] { return flow(ctx_, t); });
    auto p = ScriptedPeer::Join(Context::Background(), theirs, peerRole, SessionKey());
    EXPECT_TRUE(p) << p.error().Message();
    if (p) peer_ = std::move(*p);
  }
  // Ends the flow and waits for its task. A derived class whose members the
  // flow's callbacks touch calls it first thing in its own destructor.
  void stop() {
    ctx_.Cancel();
    if (peer_) peer_->Close();
    if (result_.valid()) result_.wait();
  }

  std::unique_ptr<ScriptedPeer> peer_;

 private:
  const char* what_;
  Context ctx_ = Context::Background();
  std::future<Error> result_;
};

}  // namespace tolvek::client::testutil
