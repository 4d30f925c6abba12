// The sender's side of one transfer to one receiver.
//
// Send runs the handshake as the sender, sends the manifest of its Source
// and then serves the receiver's requests one file at a time, streaming each
// as data records closed by an end record, never a flow-control window or
// more beyond the receiver's last progress report. The sending task reads
// what the receiver sends itself, from the transport's read-ahead: between
// files it waits for the next record, during a file it takes what has come
// after each data record and waits only while the window is full. So a
// request reaches the file's first read with no hand-off between threads.
// A keep-alive ping goes out every 20 seconds while the sender waits for
// the receiver.
//
// The flow-control window is 8 MiB to begin with and grows, up to 64 MiB,
// with the bytes in flight that the connection is measured to carry: each
// progress report that covers a chunk gives the time since that chunk was
// sent and the bytes delivered meanwhile; the window becomes twice the
// delivery rate times the shortest such time seen, when that is more. On a
// short path it stays at 8 MiB; on a long one (a round trip of 100 ms) it
// keeps a fast link full. This is the one point where the sender departs
// from a fixed 8 MiB window. The receiver is not involved: it only reports
// what it wrote, so no byte on the wire changes. The window never shrinks
// within a transfer, and a receiver that stops reporting still stops the
// sender one window beyond its last report. The window costs no memory of
// the sender's own: the bytes in flight sit in the network's buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "client/engine/files.h"
#include "client/engine/transport.h"
#include "protocol/wire.h"

namespace tolvek::client {

struct SendOptions {
  // Bytes of file data per data record and the largest manifest fragment;
  // 0 or less selects protocol::kDefaultChunkSize (262144). Each data
  // record travels as one message of ChunkSize + 29 bytes, which must fit
  // the transport's message limit.
  int ChunkSize = 0;
  // Called with every written-byte count that the receiver reports, on the
  // sending task; several transfers may call it at once.
  std::function<void(int, int64_t)> Progress = nullptr;
};

constexpr int64_t kFlowWindow = 8388608;      // the window at the start
constexpr int64_t kMaxFlowWindow = 67108864;  // the most it grows to

// The timings of Send. The defaults are the program's; tests shorten them
// so that they need not wait.
struct SendTimings {
  std::chrono::milliseconds pingInterval{20000};
  int64_t minWindow = kFlowWindow;
  int64_t maxWindow = kMaxFlowWindow;
};

// Runs the whole transfer over t and closes t on every way out; the caller
// must not use t afterwards. No error only when the receiver ended the
// transfer with its done record. Several Send calls may share one Source.
Error Send(const Context& ctx, std::shared_ptr<Transport> t, ByteView session, Source& source,
           SendOptions opts, SendTimings timings = {});

}  // namespace tolvek::client
