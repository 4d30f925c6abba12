// The sender's side of one transfer to one receiver.
//
// Send runs the handshake as the sender, sends the manifest of its Source
// and then serves the receiver's requests one file at a time, streaming each
// as data records closed by an end record, never 8 MiB or more beyond the
// receiver's last progress report. A record reader task receives meanwhile
// and hands records over through a queue of 8; a keep-alive ping goes out
// every 20 seconds while the sender waits for the receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "client/files.h"
#include "client/transport.h"

namespace tolvek::client {

struct SendOptions {
  // Bytes of file data per data record and the largest manifest fragment;
  // 0 or less selects 262144. Each data record travels as one message of
  // ChunkSize + 29 bytes, which must fit the transport's message limit.
  int ChunkSize = 0;
  // Called with every written-byte count that the receiver reports, on the
  // sending task; several transfers may call it at once.
  std::function<void(int, int64_t)> Progress = nullptr;
};

constexpr int kDefaultChunkSize = 262144;
constexpr int64_t kFlowWindow = 8388608;
constexpr size_t kRecordQueueSize = 8;

// Runs the whole transfer over t and closes t on every way out; the caller
// must not use t afterwards. No error only when the receiver ended the
// transfer with its done record. Several Send calls may share one Source.
Error Send(const Context& ctx, std::shared_ptr<Transport> t, ByteView session, Source& source,
           SendOptions opts);

// The timings of Send, replaceable so that tests need not wait for them.
struct sendTimings {
  std::chrono::milliseconds pingInterval{20000};
};
Error sendTransfer(const Context& ctx, std::shared_ptr<Transport> t, ByteView session,
                   Source& source, SendOptions opts, sendTimings timings);

}  // namespace tolvek::client
