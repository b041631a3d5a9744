// The original bytes of a stored version decoded straight to a reader that has no
// decoded copy (none found room, or its hold of one was taken back): read a piece at a
// time, whatever the size.
//
// Link qz7_cloud_py.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "services/cloud/py_cloud_store.h"

namespace qz7::cloud::py {

// The decode runs on a thread of its own into a pipe, admitted by the store's memory
// gate, and a relay thread passes what it writes on to the reader's pipe. When the
// reader takes nothing for the store's reader_idle(), the relay puts the rest of the
// decode in a copy of the reader's own (CloudStore::reader_copy): the decode runs to its
// end at once and gives its share of the budget back, and the reader goes on from the
// copy, so that however often it pauses its object is decoded once. Only when no such
// copy is granted (the readers' copies fill their bound, the disk has no room) does the
// decode end at the pause, and the reader's next read start a decode again, dropping
// the bytes the reader has had. So a reader that pauses holds memory only while it
// takes bytes. A write that needs the room of the reader's copy takes it back; the
// reader then decodes again from where it is. One reader; the store and the version
// must outlive it.
class DecodedStream {
 public:
  // The bytes from offset on. Nothing starts before the first read.
  DecodedStream(CloudStore& store, const HeldVersion& version, uint64_t offset)
      : store_(store), version_(version), at_(offset) {}
  // Ends the decode and waits for its threads (with the GIL released).
  ~DecodedStream();
  DecodedStream(const DecodedStream&) = delete;
  DecodedStream& operator=(const DecodedStream&) = delete;

  // Up to n bytes from the reader's place on, and how many; 0 when the bytes end, or
  // when the decode failed (fewer bytes than the version holds). Throws SysError when
  // no pipe can be made, std::system_error when no thread can be started for a while.
  // REQUIRES: the GIL is not held.
  size_t read(char* into, size_t n);
  // After read gave 0: whether the decode gave every byte (it did not fail).
  bool whole() const { return whole_; }

 private:
  // Starts the decode and its relay, or throws (SysError: no pipe; std::system_error:
  // no thread) with nothing left running.
  void start();
  // Waits for the decode and its relay to end; abandon: the reader is gone, so they
  // end at once (the decode called off, the rest kept nowhere).
  void stop(bool abandon);
  // The relay thread: the decode's pipe in to the reader's pipe out, until the decode
  // ends or the reader pauses for reader_idle() (then keep_rest) or is gone. Closes both.
  void relay(int in, int out);
  // The rest of the decode (first, then what in gives until its end) in a copy of the
  // reader's own that begins at the decode's byte from; false (nothing kept) when no
  // copy is granted or the rest does not all go into it.
  bool keep_rest(int in, std::string_view first, uint64_t from);

  CloudStore& store_;
  const HeldVersion& version_;
  uint64_t at_;               // the reader's place in the original bytes
  uint64_t passed_ = 0;       // what the running decode has given the reader's pipe
  bool running_ = false;
  int decoded_[2] = {-1, -1}, reply_[2] = {-1, -1};
  std::thread decoder_, relay_;
  std::atomic<bool> stalled_{false}, ending_{false}, whole_{false};
  // The decode's bytes from kept_from_ on, kept once the reader paused: made by the
  // relay (rest_), the reader's (kept_) once the relay has ended.
  std::shared_ptr<ReaderCopy> rest_, kept_;
  uint64_t kept_from_ = 0;
};

}  // namespace qz7::cloud::py
