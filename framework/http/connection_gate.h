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
//   one client address and max_open_per_prefix from one address prefix (a /24 of
//   IPv4, a /64 of IPv6: one host or site may hold many addresses). A connection
//   beyond a bound takes the place of a waiting one of the same address, of the same
//   prefix, or of any, as the bound was. What has arrived on the waiting connections
//   is read before one is judged, and they go by share first: one of the prefix, then
//   of the address, holding the most connections (when none of the scope can go, the
//   new connection is answered 503 with Retry-After and closed); within it, first those that have
//   sent nothing in the 2 s since they were accepted, then those with part of a first
//   head, the fewest bytes of it first, then those accepted less than 2 s ago that
//   have sent nothing yet, then those served before; among equals, the one whose last
//   byte came longest ago. Before all of them goes a connection whose client ended its
//   stream with part of a head (it waits to be answered as it is, but its client sends
//   nothing more). A connection whose head is whole, or that is being served, is never
//   displaced. So no flood of silent, one-byte or slow connections, even from
//   the address of a real client, shuts that client out: a head that comes with its
//   connection, or moments after it, is read before anything is displaced and is
//   served, and kept-alive connections stay; and a flood from many addresses gives up
//   its own connections before a client holding fewer gives up one;
// - at most max_workers requests are served at once, at most max_workers_per_address
//   of them for one address and max_workers_per_prefix for one prefix; further whole
//   heads wait their turn: the next worker free takes the head from the prefix, then
//   the address, with the fewest requests being served, the first come among equals;
//   while the room of the address space takes no worker's thread more, or the system
//   refuses one (spawn_failed), the heads wait for the workers there are, as they
//   finish, and those workers are the bound on all requests served (a request gives
//   way for them as below); a head that has waited room_wait seconds so (a second,
//   while no worker runs at all) is answered 503 with Retry-After by the gate
//   (busy_body with it), whatever its client sends of its body read and dropped, so that no client
//   waiting for a worker gives up on a connection that answers nothing (a client
//   sends its body a second after an unanswered "Expect: 100-continue", and gives up
//   when it cannot send, or hears nothing, for its time-out: 60 s for S3 clients);
// - a request being served may take as long as its client keeps its body or its reply
//   moving: a wait for body bytes ends after read_timeout seconds without one, and a
//   wait for room to write after read_timeout seconds in which the client took nothing
//   of what waits in the socket's send queue (the bytes that left it are what the
//   client has taken: a queue several seconds deep drains while one wait for room
//   lasts), whatever the speed in between. A connection whose reply still drains from
//   its send queue is not idle while it drains. Only when a whole head waits for a
//   worker that a bound on workers keeps from it (of its address, of its prefix, or of
//   all, the room's included) does a request give way: of the requests in the bound's scope, those moving
//   the fewest bytes per second they have held their worker (body bytes received and
//   reply bytes taken, over at least give_way_after seconds) go first, whatever their
//   addresses: of those within a factor of two of the slowest (the slowest counted
//   among all in scope, those already giving way included; while one that has moved
//   nothing yet is still new, the heads wait the moments it takes to show its pace),
//   the one of the prefix, then the address, holding the most workers, and among
//   equals the one served longest. It gives way once it has been served for
//   give_way_after seconds (until then the others wait, so a transfer moving at a
//   normal rate is not cut for a crowd of trickling ones; the gate looks again each
//   time a worker takes a head while others wait), and is ended at its next wait for
//   the client (within a quarter
//   of a second): a body read ends with 408 (the frame answers it), a reply ends the
//   connection. So no request holds a worker that another request needs without a time
//   bound, and a slow link finishes while workers are free.
//
// Threads: one runs poll_once in a loop (the gate's thread), any number call admit,
// and workers call next_request, the Connection reads and writes of the request they
// hold, and finish_request. The gate's thread closes every descriptor it polls; a
// worker closes the descriptor of the connection it ends.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  double read_timeout = 60;          // seconds a body or a reply may stay still (nothing received, nothing taken)
  double give_way_after = 10;        // seconds a request is served before it may have to give way
  double room_wait = 20;             // seconds a whole head may wait for a worker the room does not take
  size_t max_head = 65536;           // bytes of one request head
  int max_open = 1024;               // connections open at once
  int max_open_per_address = 256;    // of which one client address may hold
  int max_open_per_prefix = 512;     // and one address prefix (/24, /64)
  int max_workers = 256;             // requests served at once
  int max_workers_per_address = 128; // of which one client address may have
  int max_workers_per_prefix = 192;  // and one address prefix
  double worker_idle_exit = 30;      // seconds an idle worker waits before it ends
  double quiet_after = 1;            // seconds without a request being served before GateWork::quiet
  std::string protocol = "HTTP/1.1"; // of the gate's own replies (400, 408, 431, 503)
  // The body and content type of the gate's 503 to a request whose head it has read (the
  // service's own "ask again" document); none when empty.
  std::string busy_body, busy_type;
};

// The address prefix a client address belongs to, for the per-prefix bounds: "a.b.c/24"
// for IPv4 (an IPv4-mapped IPv6 address included), the first four groups and "/64"
// for IPv6 (a zone after "%" dropped); any other text is its own prefix.
std::string address_prefix(std::string_view address);

// The gate's own reply with status 400, 408, 431 or 503: the status line in protocol,
// body (of content type ctype) unless it is empty or the reply is to a HEAD request,
// and the connection closing after it; a 503 asks the client to come back in a second
// (Retry-After).
std::string gate_reply(std::string_view protocol, int status, std::string_view body = {}, std::string_view ctype = {},
                       bool head_request = false);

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

// A body read or a reply write that waited longer than the limits allow.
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
  // Sends all of data as part of the reply of the request being served, waiting for
  // room within the limits. Throws ReadTimeout, or std::system_error for a failed send
  // (the client gone).
  void write(std::string_view data, const GateLimits& limits);
  // Sends data at once, as much as the socket takes without waiting (the gate's own
  // replies); never throws.
  void send_now(std::string_view data) noexcept;
  // Drops what has arrived and not been read (up to a bound), so that closing the
  // connection right after a reply ends it plainly rather than with a reset that
  // could take the reply with it; never throws.
  void discard_input() noexcept;
  // Of the request being served: whether a body read ran out of time, and whether a
  // final reply (anything but an interim 1xx one) has begun to go out.
  bool body_timed_out() const { return body_timed_out_; }
  bool reply_started() const { return reply_started_; }

  const std::string& address() const { return address_; }
  int fd() const { return fd_; }
  // What the owner of the gate keeps for this connection (its handler); handed back
  // when the gate closes the connection.
  void* owner_object = nullptr;

 private:
  friend class Gate;
  enum class State { waiting, ready, serving, doomed };

  // Waits until the socket is readable within wait_ms; throws ReadTimeout.
  void wait_readable(const GateLimits& limits);
  // Waits until the socket takes more of the reply within the limits; throws ReadTimeout.
  void wait_writable(const GateLimits& limits);
  void compact();
  // Forgets the body and reply of the request before.
  void begin_request();
  // The bytes of replies still in the socket's send queue (sent, not yet acknowledged
  // by the client); -1 when the system does not say.
  long unsent() const;
  // Begins the count of bytes moved while a worker holds the connection.
  void begin_serving(Clock::time_point now);
  // The bytes moved since begin_serving: body bytes received and reply bytes the client
  // has taken.
  uint64_t moved() const;

  int fd_ = -1;
  std::string address_, prefix_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::waiting;
  bool served_ = false;             // a request of it has been served
  bool cut_short_ = false;          // ready: its client ended the stream before its head was whole
  Clock::time_point since_{};       // when it last began to wait
  Clock::time_point last_byte_{};   // when its last byte came (since_ when none came since)
  std::optional<Clock::time_point> head_began_;
  Clock::time_point ready_since_{};    // when its head was whole (ready: since when it waits for a worker)
  Clock::time_point serving_since_{};  // when a worker took it
  std::atomic<bool> give_way_{false};   // set by the gate: its request is to end at its next wait
  // Written by the worker that holds it, read by the gate's thread.
  std::atomic<uint64_t> received_{0};   // body bytes received since serving_since_
  std::atomic<uint64_t> sent_{0};       // reply bytes handed to the socket since serving_since_
  uint64_t unsent_at_start_ = 0;        // what was still queued then (a reply before it)
  // While it waits: what its send queue held at the last look, and when that was.
  long queued_ = 0;
  bool body_timed_out_ = false;
  bool reply_started_ = false;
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
  // owner object. False when it was refused: answered 503 (its client is to come back
  // in a second) when no connection can give up its place for it; the owner object stays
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

  // Workers (count) the gate's thread was told to start did not start: the room of the
  // address space did not take a thread (no_room), or the system refused one (refused:
  // EAGAIN, ENOMEM; the rest of its round were not tried). No worker is started for a
  // while then, and the heads wait for the workers there are. After a refusal the
  // pause holds even when no worker runs and doubles with each refusal in a row (up to
  // 2 s), and while no worker runs a head waits at most a second before it is
  // answered 503.
  enum class NoWorker { no_room, refused };
  void spawn_failed(NoWorker why, int count = 1) noexcept;
  // A worker ended while it served a request.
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
  // Raised while a whole head waits for a worker that a bound on workers (of its
  // address, of its prefix, of all, or the room of the address space) keeps from it,
  // lowered once none does: a request that would hold its worker waiting for work that
  // can go on without it (a CancelScope's flag) lets the worker go then. Lives as long
  // as the gate.
  const std::atomic<bool>& workers_wanted() const { return workers_wanted_; }

 private:
  struct Address {
    int open = 0;
    int serving = 0;
    int giving_way = 0;  // of those served, the ones told to give way
  };

  // The lock is held for all of these.
  // Counts c as closing and shuts it (both ways, or only for writing: SHUT_WR); the
  // gate's thread closes it.
  void doom(const std::shared_ptr<Connection>& c, int shut = SHUT_RDWR);
  void begin_waiting(const std::shared_ptr<Connection>& c);
  void make_ready(const std::shared_ptr<Connection>& c);
  // Makes room for a connection from address in prefix, which the bounds do not let in
  // as they are: displaces waiting connections (or finds some closed by their
  // clients) until they do. False when no waiting connection is left to displace.
  bool make_room(const std::string& address, const std::string& prefix);
  // The waiting connection of scope to displace, what arrived on it read first; null
  // when reading freed a place instead (a client had closed) or none is left.
  std::shared_ptr<Connection> victim(const std::function<bool(const Connection&)>& in_scope, bool* freed);
  // Takes c out of the gate (its records, its owner object released through work);
  // its descriptor, still open, is returned.
  int detach(const std::shared_ptr<Connection>& c, GateWork* work);
  // Takes c out of the gate and closes it.
  void forget(const std::shared_ptr<Connection>& c, GateWork* work);
  void wake();
  // Reads what arrived on c; true when c is still waiting.
  bool take_input(const std::shared_ptr<Connection>& c);
  // c's client ended the stream before a whole head: what it sent, if anything, is
  // answered as it is.
  void ended_in_head(const std::shared_ptr<Connection>& c);
  // Hands a head on, or refuses it, by what find_head_end said of it.
  void head_arrived(const std::shared_ptr<Connection>& c, HeadEnd::Kind kind);
  void refuse_head(const std::shared_ptr<Connection>& c, int status);
  Address& address_of(const Connection& c) { return addresses_[c.address_]; }
  Address& prefix_of(const Connection& c) { return prefixes_[c.prefix_]; }
  // The requests that may be served at once: max_workers, or while the room of the
  // address space takes no worker more, the workers there are.
  int worker_bound() const;
  // Whether the head h waits for a worker that a bound keeps from it as the counts are
  // (less_giving_way: the requests giving way counted as gone already).
  bool held_back_by_bounds(const Connection& h, bool less_giving_way);
  // Sets workers_wanted_ as the heads waiting are.
  void note_workers_wanted();
  // Makes requests give way for the whole heads that a bound on workers holds back;
  // returns when the next one served may have to (none: nothing is held back).
  std::optional<Clock::time_point> make_way(Clock::time_point now);
  // While the room takes no worker more: answers 503 the heads that have waited
  // room_wait seconds for one; returns when the next one will have (none: no head
  // waits so).
  std::optional<Clock::time_point> refuse_for_room(Clock::time_point now, GateWork* work);
  // Answers c's request 503 and keeps its descriptor among the refused ones, what its
  // client sends read and dropped until it closes; c itself leaves the gate. False
  // (nothing done) when no more refused connections can be kept.
  bool refuse_request(const std::shared_ptr<Connection>& c, GateWork* work);
  // Keeps fd, answered and shut for writing, until its client closes it, stops sending
  // for a while, or REFUSED_DRAIN runs out.
  void keep_refused(int fd);
  // Counts c's request as giving way (by = 1) or no longer (by = -1).
  void count_giving_way(const Connection& c, int by);
  // Drops the records of an address and a prefix that hold nothing any more.
  void drop_if_unused(const std::string& address, const std::string& prefix);

  const GateLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::map<int, std::shared_ptr<Connection>> conns_;  // by descriptor
  std::vector<std::shared_ptr<Connection>> ready_;    // whole heads, in order
  std::map<std::string, Address> addresses_;
  std::map<std::string, Address> prefixes_;
  int open_ = 0;  // connections not doomed
  std::optional<Clock::time_point> spawn_paused_until_;  // after a worker found no room or was refused
  int refusals_ = 0;  // threads refused in a row since a worker last started
  // The last worker the gate started found no room or was refused; cleared when one
  // starts, or when no head waits.
  bool short_of_room_ = false;
  std::atomic<bool> workers_wanted_{false};
  int workers_ = 0, idle_ = 0, starting_ = 0, serving_ = 0, giving_way_ = 0;
  bool stopped_ = false;
  // Set when the last request being served ends; cleared when it is reported quiet.
  std::optional<Clock::time_point> quiet_since_;
  int wake_read_ = -1, wake_write_ = -1;
  // Connections refused with 503, kept until their client has closed (what it sends
  // meanwhile read and dropped, so that the close resets nothing), or until it has sent
  // nothing for a while, or until their time is up.
  struct Refused {
    int fd;
    Clock::time_point quiet_until;  // a while after the last byte came (or the refusal)
    Clock::time_point until;        // the most it is kept
  };
  std::vector<Refused> refused_;
};

}  // namespace qz7::http
