// The receiver's side of one transfer attempt.
//
// Receive runs the handshake as the receiver, gathers and checks the
// manifest, has the Sink accept it (or, on a later attempt of the same
// session, checks that it is byte for byte the one accepted before), and
// then asks for each unfinished file in manifest order from the byte that
// earlier attempts reached, writing each data record to the sink as it
// arrives and reporting progress every 1 MiB or 250 ms and at each file's
// end. It ends the transfer with a done record and waits at most 5 seconds
// for the sender's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "client/engine/files.h"
#include "client/engine/transport.h"
#include "protocol/records.h"

namespace tolvek::client {

// "client: sender now offers different files"
extern const Error errSenderChanged;

// The resume state of one receiver session: created empty once by the
// caller, passed to every attempt, never shared between tasks.
struct receiveState {
  bool accepted = false;            // the sink has accepted the manifest; never cleared
  protocol::Digest manifestHash{};  // SHA-256 of the accepted manifest bytes
  std::vector<int64_t> written;     // bytes of each file written so far, over all attempts
  std::vector<bool> done;           // the file's end record matched (and its writer closed)
};

constexpr int64_t kProgressBytes = 1048576;

// The timings of Receive. The defaults are the program's; tests shorten
// them so that they need not wait.
struct ReceiveTimings {
  std::chrono::milliseconds progressInterval{250};
  std::chrono::milliseconds closingWait{5000};
};

// One attempt over t, which Receive owns and closes on every way out. No
// error when every file of the manifest is done. A failure of the sink comes
// back as a LocalError; a cancel record from the sender as a CancelError; a
// different manifest on a later attempt as errSenderChanged. onProgress may
// be empty; it is called on the caller's task.
Error Receive(const Context& ctx, std::shared_ptr<Transport> t, ByteView session, Sink& sink,
              receiveState& state, std::function<void(int, int64_t)> onProgress,
              ReceiveTimings timings = {});

}  // namespace tolvek::client
