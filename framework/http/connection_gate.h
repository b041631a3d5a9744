// The connections of one HTTP server, between the accept loop and the threads that
// serve requests. No Python here.
//
// The gate itself reads every connection until the head of its next request (the
// request line and the header lines up to the empty one) has arrived whole; only
// then may a worker take it. A slow or silent client thus holds a descriptor and a
// small buffer, never a worker. The limits:
// - a head must be whole within head_timeout seconds of its first byte and within
//   max_head bytes (else the gate answers 431 itself); a line of a head ends only at
//   CR LF or LF, and a head holding any other CR is answered 400 by the gate; a
//   connection silent between requests is closed after idle_timeout seconds;
// - at most max_open connections are open, at most max_open_per_address of them from
//   one client address. A connection beyond either bound takes the place of a waiting
//   one, from its own address or else from any: first of those that have sent nothing
//   since they were accepted, then of the others (part of a head sent, or served
//   before); among equals, from the address that holds the most, the one that has
//   waited longest. A connection whose head is whole, or that is being served, is never
//   displaced. So neither a flood of slow connections, even from the address of a real
//   client, nor a churn of silent ones shuts that client out: its head arrives, and it
//   is served, and its idle keep-alive connections stay;
// - at most max_workers requests are served at once, at most max_workers_per_address
//   of them for one address; further whole heads wait their turn, in order;
// - while a request is served, each of its body reads (and, in the frame, each reply
//   write) waits at most read_timeout seconds, and from body_grace seconds after the
//   first wait for body bytes on, the body must average min_body_rate bytes a second.
//
// Threads: one runs poll_once in a loop (the gate's thread), any number call admit,
// and workers call next_request, the Connection reads of the request they hold, and
// finish_request. The gate's thread closes every descriptor it polls; a worker closes
// the descriptor of the connection it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::http {

using Clock = std::chrono::steady_clock;

struct GateLimits {
  double head_timeout = 10;          // seconds from a head's first byte to its end
  double idle_timeout = 60;          // seconds a connection may stay silent between requests
  double read_timeout = 60;          // seconds one body read, or one reply write, may wait
  double body_grace = 10;            // seconds before the minimum body rate applies
  double min_body_rate = 500;        // bytes a second a body must average after the grace
  size_t max_head = 65536;           // bytes of one request head
  int max_open = 1024;               // connections open at once
  int max_open_per_address = 256;    // of which one client address may hold
  int max_workers = 256;             // requests served at once
  int max_workers_per_address = 128; // of which one client address may have
  double worker_idle_exit = 30;      // seconds an idle worker waits before it ends
  double quiet_after = 1;            // seconds without a request being served before GateWork::quiet
  std::string protocol = "HTTP/1.1"; // of the gate's own 431 reply
};

// Where a request head ends in the bytes received so far.
struct HeadEnd {
  enum Kind { incomplete, complete, too_large, bare_cr } kind = incomplete;
  size_t end = 0;  // complete: the bytes the head takes
};

// The head at the start of data, as the interpreter's request handler reads it: a
// request line up to "\n"; then, unless that line holds no word, one word, more than
// three words, or two words of which the first is not GET (the handler answers those
// at once), header lines up to one that is "\n" or "\r\n". too_large when no end lies
// within max_head bytes; bare_cr when the head is whole but holds a CR that no LF
// follows (the handler's parser would end a line there, so that one line of the client
// became two).
HeadEnd find_head_end(std::string_view data, size_t max_head);

// A body read that waited longer than the limits allow.
struct ReadTimeout : std::runtime_error {
  ReadTimeout() : std::runtime_error("timed out") {}
};

class Gate;

// One connection. While a worker serves it, that worker alone reads it.
class Connection {
 public:
  // The bytes received and not yet consumed.
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  void consume(size_t n);
  // Receives more bytes into the buffer, waiting within the limits: false at the end
  // of the stream. Throws ReadTimeout, or std::system_error for a failed receive.
  bool fill(const GateLimits& limits);
  // Reads n bytes into dst, the buffered ones first, the rest straight from the
  // socket; fewer only at the end of the stream. Throws as fill.
  size_t read(char* dst, size_t n, const GateLimits& limits);

  const std::string& address() const { return address_; }
  int fd() const { return fd_; }
  // What the owner of the gate keeps for this connection (its handler); handed back
  // when the gate closes the connection.
  void* owner_object = nullptr;

 private:
  friend class Gate;
  enum class State { waiting, ready, serving, doomed };

  // How long the next wait for body bytes may last, in milliseconds (-1: no limit).
  int wait_ms(const GateLimits& limits);
  // Waits until the socket is readable within wait_ms; throws ReadTimeout.
  void wait_readable(const GateLimits& limits);
  void compact();

  int fd_ = -1;
  std::string address_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::waiting;
  bool served_ = false;             // a request of it has been served
  uint64_t order_ = 0;              // when it last began to wait, in admission order
  Clock::time_point since_{};       // when it last began to wait
  std::optional<Clock::time_point> head_began_;
  std::optional<Clock::time_point> body_began_;
  uint64_t body_received_ = 0;
};

// What the gate's thread must do with the interpreter's lock after poll_once.
struct GateWork {
  int spawn = 0;                     // workers to start
  std::vector<void*> released;       // owner objects of connections the gate closed
  bool finished = false;             // stopped and nothing left: the gate's thread ends
  bool quiet = false;                // requests were served, and none for quiet_after seconds since
};

class Gate {
 public:
  explicit Gate(GateLimits limits);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  const GateLimits& limits() const { return limits_; }

  // Takes an accepted connection (the descriptor now belongs to the gate) with its
  // owner object. False when it was refused and closed at once: the owner object stays
  // the caller's.
  bool admit(int fd, std::string address, void* owner_object);

  // Waits for the connections (at most until the next deadline), reads what arrived,
  // hands whole heads on and closes what must close. Never throws.
  GateWork poll_once() noexcept;

  // A worker's wait for a request to serve; null when the worker is to end (the gate
  // stopped, or none came within worker_idle_exit seconds). first: the worker's first
  // call. Never throws.
  std::shared_ptr<Connection> next_request(bool first) noexcept;

  // A worker is done with c's request and the connection stays open: true when the
  // head of the next request is whole within 2 ms and no other head is waiting for a
  // worker, so that the worker serves it straight away (c stays the worker's).
  bool next_head_at_once(const std::shared_ptr<Connection>& c) noexcept;

  // A worker is done with c's request: with keep, c waits for its next request (or
  // goes straight back to the queue when it is already there); otherwise, or once the
  // gate has stopped, c is closed here and its owner object, if it still has one, is
  // returned for the caller to let go of.
  void* finish_request(const std::shared_ptr<Connection>& c, bool keep) noexcept;

  // A worker the gate's thread was told to start could not start, or a worker ended
  // while it served a request.
  void spawn_failed() noexcept;
  void worker_ended() noexcept;

  // Stops: connections not being served close, requests being served finish and
  // their connections close, idle workers end.
  void stop() noexcept;
  // Ends the reading side of the connections being served (at exit: their body reads
  // end at once).
  void end_reading() noexcept;
  bool stopped() const;
  // Workers still running (started and not ended) and requests being served.
  int workers() const;
  int serving() const;

 private:
  struct Address {
    int open = 0;
    int serving = 0;
  };

  // The lock is held for all of these.
  int open_count() const;
  void doom(const std::shared_ptr<Connection>& c);
  void begin_waiting(const std::shared_ptr<Connection>& c);
  void make_ready(const std::shared_ptr<Connection>& c);
  std::shared_ptr<Connection> victim_for(const std::string& address, bool whole_server) const;
  void forget(const std::shared_ptr<Connection>& c, GateWork* work);
  void wake();
  // Reads what arrived on c; true when c is still waiting.
  bool take_input(const std::shared_ptr<Connection>& c);
  // Hands a head on, or refuses it, by what find_head_end said of it.
  void head_arrived(const std::shared_ptr<Connection>& c, HeadEnd::Kind kind);
  void refuse_head(const std::shared_ptr<Connection>& c, int status);

  const GateLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::map<int, std::shared_ptr<Connection>> conns_;  // by descriptor
  std::vector<std::shared_ptr<Connection>> ready_;    // whole heads, in order
  std::map<std::string, Address> addresses_;
  uint64_t next_order_ = 0;
  int workers_ = 0, idle_ = 0, starting_ = 0, serving_ = 0;
  bool stopped_ = false;
  // Set when the last request being served ends; cleared when it is reported quiet.
  std::optional<Clock::time_point> quiet_since_;
  int wake_read_ = -1, wake_write_ = -1;
};

}  // namespace qz7::http
