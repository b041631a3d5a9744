// The original bytes of a stored version decoded straight to a reader that has no
// decoded copy (none found room, or its hold of one was taken back): read a piece at a
// time, whatever the size, holding no file.
//
// Link qz7_cloud_py.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "services/cloud/py_cloud_store.h"

namespace qz7::cloud::py {

// The decode runs on a thread of its own into a pipe, admitted by the store's memory
// gate, and a relay thread passes what it writes on to the reader's pipe. When the
// reader takes nothing for STALL_LIMIT, the relay ends the decode, which gives its
// share of the budget back; the reader's next read starts a decode again, dropping the
// bytes the reader has had. So a reader that trickles holds memory only while it takes
// bytes. One reader; the store and the version must outlive it.
class DecodedStream {
 public:
  static constexpr int STALL_LIMIT_MS = 5000;

  // The bytes from offset on. Nothing starts before the first read.
  DecodedStream(CloudStore& store, const HeldVersion& version, uint64_t offset)
      : store_(store), version_(version), at_(offset) {}
  // Ends the decode and waits for its threads (with the GIL released).
  ~DecodedStream();
  DecodedStream(const DecodedStream&) = delete;
  DecodedStream& operator=(const DecodedStream&) = delete;

  // Up to n bytes from the reader's place on, and how many; 0 when the bytes end, or
  // when the decode failed (fewer bytes than the version holds). Throws SysError when
  // no pipe can be made.
  // REQUIRES: the GIL is not held.
  size_t read(char* into, size_t n);
  // After read gave 0: whether the decode gave every byte (it did not fail).
  bool whole() const { return whole_; }

 private:
  void start();
  void stop();

  CloudStore& store_;
  const HeldVersion& version_;
  uint64_t at_;               // the reader's place in the original bytes
  uint64_t passed_ = 0;       // what the running decode has given the reader's pipe
  bool running_ = false;
  int decoded_[2] = {-1, -1}, reply_[2] = {-1, -1};
  std::thread decoder_, relay_;
  std::atomic<bool> stalled_{false}, ending_{false}, whole_{false};
};

}  // namespace qz7::cloud::py
