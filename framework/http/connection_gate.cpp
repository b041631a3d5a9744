#include "framework/http/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "framework/support/char_classes.h"

namespace qz7::http {

namespace {

// The most one receive takes.
constexpr size_t RECEIVE = 64 * 1024;

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;  // the interpreter ignores SIGPIPE
#endif

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Milliseconds from now to t, rounded up, at least 0 and at most INT_MAX.
int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  const double ms = std::ceil(std::chrono::duration<double, std::milli>(t - now).count());
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Seconds a connection just accepted is given to send its first bytes before its
// silence counts against it: its client's head may still be on its way (a client
// scheduled late on a busy machine, a segment behind the handshake), and a flood of
// one-byte heads from the client's own address must not displace it meanwhile.
constexpr double SPEAK_GRACE = 2;

// Seconds a connection refused with 503 is kept for its client to read the reply and
// close, after the refusal or the last byte its client sent (a client refused while it
// sends a body reads the reply once it has sent it all), at most REFUSED_DRAIN seconds
// in all; and how many are kept at once (beyond, one is closed after its reply at once).
constexpr double REFUSED_LINGER = 2;
constexpr double REFUSED_DRAIN = 60;
constexpr size_t REFUSED_KEPT = 64;

// Seconds a whole head waits for a worker while none runs and none could start (the
// room or the system refused its thread), before the gate answers it 503.
constexpr double NO_WORKER_WAIT = 1;

// How often a worker waiting for its client looks whether it is to give way.
constexpr int GIVE_WAY_CHECK_MS = 250;

// The milliseconds of the next poll of a wait that began at start.
int wait_slice(Clock::time_point start, const GateLimits& limits, Clock::time_point now) {
  if (limits.read_timeout <= 0) return GIVE_WAY_CHECK_MS;
  return std::min(ms_until(start + seconds(limits.read_timeout), now), GIVE_WAY_CHECK_MS);
}

// True when head holds a CR that is not the first half of a CR LF.
bool holds_bare_cr(std::string_view head) {
  for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1))
    if (at + 1 == head.size() || head[at + 1] != '\n') return true;
  return false;
}

// The /24 of an IPv4 address given as its four bytes.
std::string ipv4_prefix(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "/24";
}

// True when data begins an interim reply: a status line whose code is 1xx.
bool interim_reply(std::string_view data) {
  if (data.substr(0, 5) != "HTTP/") return false;
  const size_t space = data.find(' ');
  return space != std::string_view::npos && space + 1 < data.size() && data[space + 1] == '1';
}

}  // namespace

std::string address_prefix(std::string_view address) {
  const std::string a(address.substr(0, address.find('%')));
  unsigned char b[16];
  if (::inet_pton(AF_INET, a.c_str(), b) == 1) return ipv4_prefix(b);
  if (::inet_pton(AF_INET6, a.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, sizeof mapped) == 0) return ipv4_prefix(b + 12);
    char text[48];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                  b[6] << 8 | b[7]);
    return text;
  }
  return std::string(address);
}

std::string gate_reply(std::string_view protocol, int status, std::string_view body, std::string_view ctype,
                       bool head_request) {
  const char* reason = status == 431   ? "Request Header Fields Too Large"
                       : status == 408 ? "Request Timeout"
                       : status == 503 ? "Service Unavailable"
                                       : "Bad Request";
  std::string out = std::string(protocol) + " " + std::to_string(status) + " " + reason;
  if (status == 503) out += "\r\nRetry-After: 1";
  if (!body.empty()) {
    out += "\r\nContent-Type: ";
    out += ctype;
  }
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_request) out += body;
  return out;
}

HeadEnd find_head_end(std::string_view data, size_t max_head) {
  const std::string_view window = data.substr(0, std::min(data.size(), max_head));
  const auto open_end = [&] { return HeadEnd{data.size() >= max_head ? HeadEnd::too_large : HeadEnd::incomplete, 0}; };
  const auto whole = [&](size_t end) {
    return HeadEnd{holds_bare_cr(window.substr(0, end)) ? HeadEnd::bare_cr : HeadEnd::complete, end};
  };
  const size_t nl = window.find('\n');
  if (nl == std::string_view::npos) return open_end();
  // The words of the request line, split at white space as str.split() does.
  const std::string_view line = window.substr(0, nl);
  size_t words = 0, start = 0;
  bool in_word = false;
  std::string_view first;
  for (size_t i = 0; i <= line.size(); ++i) {
    const bool space = i == line.size() || is_space(static_cast<unsigned char>(line[i]));
    if (!space && !in_word) {
      in_word = true;
      start = i;
      ++words;
    } else if (space && in_word) {
      in_word = false;
      if (words == 1) first = line.substr(start, i - start);
    }
  }
  // Lines the handler answers without reading header lines.
  if (words < 2 || words > 3 || (words == 2 && first != "GET")) return whole(nl + 1);
  size_t at = nl + 1;
  while (true) {
    const size_t end = window.find('\n', at);
    if (end == std::string_view::npos) return open_end();
    const std::string_view header_line = window.substr(at, end - at);
    if (header_line.empty() || header_line == "\r") return whole(end + 1);
    at = end + 1;
  }
}

// ---- Connection -----------------------------------------------------------------------

void Connection::consume(size_t n) {
  pos_ += std::min(n, buf_.size() - pos_);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
}

void Connection::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  pos_ = 0;
}

void Connection::begin_request() {
  body_timed_out_ = false;
  reply_started_ = false;
}

long Connection::unsent() const {
  int queued = 0;
#ifdef SIOCOUTQ
  if (::ioctl(fd_, SIOCOUTQ, &queued) == 0) return queued;
#elif defined(TIOCOUTQ)
  if (::ioctl(fd_, TIOCOUTQ, &queued) == 0) return queued;
#endif
  return -1;
}

void Connection::begin_serving(Clock::time_point now) {
  serving_since_ = now;
  received_ = 0;
  sent_ = 0;
  const long queued = unsent();
  unsent_at_start_ = queued > 0 ? static_cast<uint64_t>(queued) : 0;
}

uint64_t Connection::moved() const {
  // What left the send queue: all that was in it or went into it, less what is left.
  const long queued = unsent();
  const uint64_t through = unsent_at_start_ + sent_.load(std::memory_order_relaxed);
  const uint64_t left = queued > 0 ? static_cast<uint64_t>(queued) : 0;
  const uint64_t taken = queued < 0 ? 0 : through > left ? through - left : 0;
  return received_.load(std::memory_order_relaxed) + taken;
}

void Connection::wait_readable(const GateLimits& limits) {
  const auto start = Clock::now();
  while (true) {
    const auto now = Clock::now();
    if (give_way_ || (limits.read_timeout > 0 && start + seconds(limits.read_timeout) <= now)) {
      body_timed_out_ = true;
      throw ReadTimeout();
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_slice(start, limits, now));
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

void Connection::wait_writable(const GateLimits& limits) {
  // The time counts from the client's last taking: the socket says it has room only
  // once much of its queue has gone, which at a slow client's speed takes far longer
  // than the client takes to show it is there.
  auto start = Clock::now();
  long queued = unsent();
  while (true) {
    const auto now = Clock::now();
    if (const long left = unsent(); left >= 0) {
      if (left < queued) start = now;
      queued = left;
    }
    if (give_way_ || (limits.read_timeout > 0 && start + seconds(limits.read_timeout) <= now)) {
      // A reply given up on is dropped when the connection closes, not left queued
      // for the system to go on sending.
      const linger drop{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
      throw ReadTimeout();
    }
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, wait_slice(start, limits, now));
    if (r > 0) return;  // room, or an error the next send reports
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

void Connection::write(std::string_view data, const GateLimits& limits) {
  // An interim reply ("100 Continue") sent before the body was read begins no reply.
  if (!reply_started_ && !data.empty() && !interim_reply(data)) reply_started_ = true;
  while (!data.empty()) {
    const ssize_t r = ::send(fd_, data.data(), data.size(), SEND_FLAGS);
    if (r > 0) {
      sent_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      data.remove_prefix(static_cast<size_t>(r));
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(limits);
    } else if (r < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "send");
    }
  }
}

void Connection::send_now(std::string_view data) noexcept {
  // A client already gone makes this send fail, no more.
  [[maybe_unused]] const ssize_t r = ::send(fd_, data.data(), data.size(), SEND_FLAGS);
}

void Connection::discard_input() noexcept {
  char chunk[16 * 1024];
  for (int i = 0; i < 64; ++i)
    if (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) break;
}

bool Connection::fill(const GateLimits& limits) {
  while (!eof_) {
    wait_readable(limits);
    compact();
    const size_t had = buf_.size();
    buf_.resize(had + RECEIVE);
    const ssize_t r = ::recv(fd_, buf_.data() + had, RECEIVE, MSG_DONTWAIT);
    buf_.resize(had + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r > 0) {
      received_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      return true;
    }
    if (r == 0) eof_ = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "recv");
  }
  return false;
}

size_t Connection::read(char* dst, size_t n, const GateLimits& limits) {
  size_t got = std::min(n, buffered().size());
  std::copy_n(buffered().data(), got, dst);
  consume(got);
  while (got < n && !eof_) {
    if (n - got < RECEIVE) {
      if (!fill(limits)) break;
      const size_t take = std::min(n - got, buffered().size());
      std::copy_n(buffered().data(), take, dst + got);
      consume(take);
      got += take;
      continue;
    }
    // A large read goes straight into its destination.
    wait_readable(limits);
    const ssize_t r = ::recv(fd_, dst + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      received_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      eof_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "recv");
    }
  }
  return got;
}

// ---- Gate -----------------------------------------------------------------------------

Gate::Gate(GateLimits limits) : limits_(std::move(limits)) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
}

Gate::~Gate() {
  for (auto& [fd, c] : conns_) close_fd(fd);
  for (const Refused& r : refused_) close_fd(r.fd);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

void Gate::wake() {
  const char b = 1;
  [[maybe_unused]] const ssize_t r = ::write(wake_write_, &b, 1);  // a full pipe wakes the gate already
}

bool Gate::admit(int fd, std::string address, void* owner_object) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string prefix = address_prefix(address);
  std::lock_guard held(mu_);
  if (stopped_ || !make_room(address, prefix)) {
    drop_if_unused(address, prefix);
    if (stopped_ || refused_.size() >= REFUSED_KEPT) {
      close_fd(fd);
      return false;
    }
    // No place can be made: every connection of the bound's scope holds a whole head or
    // is being served. The client is told to come back, not cut off; the connection
    // stays until it has read that and closed.
    const std::string reply = gate_reply(limits_.protocol, 503);
    [[maybe_unused]] const ssize_t r = ::send(fd, reply.data(), reply.size(), SEND_FLAGS);
    ::shutdown(fd, SHUT_WR);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    keep_refused(fd);
    return false;
  }
  auto c = std::make_shared<Connection>();
  c->fd_ = fd;
  c->address_ = std::move(address);
  c->prefix_ = std::move(prefix);
  c->owner_object = owner_object;
  conns_[fd] = c;
  address_of(*c).open += 1;
  prefix_of(*c).open += 1;
  open_ += 1;
  begin_waiting(c);
  wake();
  return true;
}

bool Gate::make_room(const std::string& address, const std::string& prefix) {
  while (true) {
    std::function<bool(const Connection&)> scope;
    if (addresses_[address].open >= limits_.max_open_per_address)
      scope = [&](const Connection& c) { return c.address_ == address; };
    else if (prefixes_[prefix].open >= limits_.max_open_per_prefix)
      scope = [&](const Connection& c) { return c.prefix_ == prefix; };
    else if (open_ >= limits_.max_open)
      scope = [](const Connection&) { return true; };
    else
      return true;
    bool freed = false;
    if (auto v = victim(scope, &freed)) doom(v);
    else if (!freed) return false;
  }
}

std::shared_ptr<Connection> Gate::victim(const std::function<bool(const Connection&)>& in_scope, bool* freed) {
  // By share first: of the prefix, then the address, holding the most connections.
  // Then a head its client cut short (ready, but its client sends nothing more), then
  // silent since SPEAK_GRACE or longer, then part of a first head (the fewest bytes
  // first), then silent for less (its head may be on its way), then served before;
  // among equals, the longest since its last byte.
  using Rank = std::tuple<int, int, int, size_t, Clock::time_point>;
  const auto now = Clock::now();
  const auto rank = [this, now](const Connection& c) {
    const size_t progress = c.buffered().size();
    const int kind = c.cut_short_ ? 0
                     : c.served_  ? 4
                     : progress   ? 2
                     : c.since_ + seconds(SPEAK_GRACE) > now ? 3 : 1;
    return Rank{-prefix_of(c).open, -address_of(c).open, kind, progress, c.last_byte_};
  };
  std::vector<const Connection*> read;  // read in this call: they rank as they are
  while (true) {
    std::shared_ptr<Connection> best;
    Rank best_rank;
    for (const auto& [fd, c] : conns_) {
      const bool displaceable = c->state_ == Connection::State::waiting ||
                                (c->state_ == Connection::State::ready && c->cut_short_);
      if (!displaceable || !in_scope(*c)) continue;
      const Rank r = rank(*c);
      if (!best || r < best_rank) {
        best = c;
        best_rank = r;
      }
    }
    if (!best || best->state_ != Connection::State::waiting ||
        std::find(read.begin(), read.end(), best.get()) != read.end())
      return best;
    // What has arrived decides its place: a head waiting in the socket's buffer is no
    // silence, a head cut short goes first, and a client that has closed frees a place.
    read.push_back(best.get());
    if (!take_input(best)) {
      if (best->state_ != Connection::State::doomed) continue;
      *freed = true;
      return nullptr;
    }
    if (rank(*best) == best_rank) return best;  // nothing came: it is what it seemed
  }
}

void Gate::doom(const std::shared_ptr<Connection>& c, int shut) {
  if (c->state_ == Connection::State::doomed) return;
  if (c->state_ == Connection::State::ready) std::erase(ready_, c);
  c->state_ = Connection::State::doomed;
  address_of(*c).open -= 1;
  prefix_of(*c).open -= 1;
  open_ -= 1;
  ::shutdown(c->fd_, shut);
}

void Gate::drop_if_unused(const std::string& address, const std::string& prefix) {
  const auto unused = [](const Address& a) { return a.open <= 0 && a.serving <= 0; };
  if (const auto it = addresses_.find(address); it != addresses_.end() && unused(it->second)) addresses_.erase(it);
  if (const auto it = prefixes_.find(prefix); it != prefixes_.end() && unused(it->second)) prefixes_.erase(it);
}

int Gate::detach(const std::shared_ptr<Connection>& c, GateWork* work) {
  const int fd = c->fd_;
  conns_.erase(fd);
  c->fd_ = -1;
  if (c->owner_object) {
    work->released.push_back(c->owner_object);
    c->owner_object = nullptr;
  }
  drop_if_unused(c->address_, c->prefix_);
  return fd;
}

void Gate::forget(const std::shared_ptr<Connection>& c, GateWork* work) { close_fd(detach(c, work)); }

void Gate::begin_waiting(const std::shared_ptr<Connection>& c) {
  c->state_ = Connection::State::waiting;
  c->since_ = c->last_byte_ = Clock::now();
  c->queued_ = std::max(0L, c->unsent());
  c->head_began_.reset();
  c->cut_short_ = false;
  c->compact();
  const std::string_view pending = c->buffered();
  const HeadEnd head = find_head_end(pending, limits_.max_head);
  if (head.kind != HeadEnd::incomplete) return head_arrived(c, head.kind);
  if (c->eof_) return ended_in_head(c);
  if (!pending.empty()) c->head_began_ = c->since_;
}

void Gate::keep_refused(int fd) {
  const auto now = Clock::now();
  refused_.push_back(Refused{fd, now + seconds(REFUSED_LINGER), now + seconds(REFUSED_DRAIN)});
  wake();
}

bool Gate::refuse_request(const std::shared_ptr<Connection>& c, GateWork* work) {
  if (refused_.size() >= REFUSED_KEPT) return false;
  const std::string_view head = c->buffered();
  const bool head_request = head.substr(0, head.find_first_of(" \t")) == "HEAD";
  c->send_now(gate_reply(limits_.protocol, 503, limits_.busy_body, limits_.busy_type, head_request));
  doom(c, SHUT_WR);
  // The connection leaves the gate now; its descriptor goes to the refused ones.
  keep_refused(detach(c, work));
  return true;
}

void Gate::make_ready(const std::shared_ptr<Connection>& c) {
  c->state_ = Connection::State::ready;
  c->ready_since_ = Clock::now();
  ready_.push_back(c);
  work_ready_.notify_one();
  wake();  // the gate's thread may have to start a worker
}

void Gate::head_arrived(const std::shared_ptr<Connection>& c, HeadEnd::Kind kind) {
  if (kind == HeadEnd::complete) make_ready(c);
  else if (kind == HeadEnd::too_large) refuse_head(c, 431);
  else if (kind == HeadEnd::bare_cr) refuse_head(c, 400);
}

void Gate::refuse_head(const std::shared_ptr<Connection>& c, int status) {
  c->send_now(gate_reply(limits_.protocol, status));
  doom(c);
}

bool Gate::take_input(const std::shared_ptr<Connection>& c) {
  char chunk[16 * 1024];
  while (true) {
    // One byte beyond max_head tells a head that is too large.
    const size_t have = c->buffered().size();
    if (have > limits_.max_head) break;
    const size_t room = std::min(sizeof chunk, limits_.max_head + 1 - have);
    const ssize_t r = ::recv(c->fd_, chunk, room, MSG_DONTWAIT);
    if (r > 0) {
      c->last_byte_ = Clock::now();
      if (!c->head_began_) c->head_began_ = c->last_byte_;
      c->buf_.append(chunk, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) {
      c->eof_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    doom(c);
    return false;
  }
  const HeadEnd head = find_head_end(c->buffered(), limits_.max_head);
  if (head.kind != HeadEnd::incomplete) {
    head_arrived(c, head.kind);
  } else if (c->eof_) {
    ended_in_head(c);
  }
  return c->state_ == Connection::State::waiting;
}

void Gate::ended_in_head(const std::shared_ptr<Connection>& c) {
  // The client has said all it will: what it sent is answered, nothing is closed; but
  // while it waits for a worker it is the first to give up its place.
  if (c->buffered().empty()) return doom(c);
  c->cut_short_ = true;
  make_ready(c);
}

GateWork Gate::poll_once() noexcept {
  GateWork work;
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Connection>> polled;
  std::vector<int> lingering;  // the descriptors of refused_
  int timeout = -1;
  try {
    {
      std::lock_guard held(mu_);
      const auto now = Clock::now();
      std::vector<std::shared_ptr<Connection>> closing;
      for (auto& [fd, c] : conns_) {
        if (c->state_ == Connection::State::waiting) {
          auto deadline = c->head_began_ ? *c->head_began_ + seconds(limits_.head_timeout)
                                         : c->since_ + seconds(limits_.idle_timeout);
          if (deadline <= now && !c->head_began_ && c->queued_ > 0) {
            // The reply before may still be on its way: a client that took some of it
            // since the last look is not idle.
            const long left = c->unsent();
            if (left >= 0 && left < c->queued_) {
              c->since_ = now;
              deadline = now + seconds(limits_.idle_timeout);
            }
            c->queued_ = std::max(0L, left);
          }
          if (deadline <= now) {
            doom(c);
          } else {
            const int ms = ms_until(deadline, now);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
            polled.push_back(c);
          }
        }
        if (c->state_ == Connection::State::doomed) closing.push_back(c);
      }
      for (const auto& c : closing) forget(c, &work);
      if (const auto next = refuse_for_room(now, &work)) {
        const int ms = std::max(1, ms_until(*next, now));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      std::erase_if(refused_, [&](const Refused& r) {
        const auto until = std::min(r.quiet_until, r.until);
        if (until > now && !stopped_) {
          const int ms = ms_until(until, now);
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
          return false;
        }
        close_fd(r.fd);
        return true;
      });
      for (const Refused& r : refused_) lingering.push_back(r.fd);
      if (quiet_since_) {
        if (serving_ > 0 || !ready_.empty()) {
          quiet_since_ = now;
        } else if (const auto quiet = *quiet_since_ + seconds(limits_.quiet_after); quiet <= now) {
          work.quiet = true;
          quiet_since_.reset();
        } else {
          const int ms = ms_until(quiet, now);
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      // The room is known short only while heads wait: the next head tries for a
      // worker of its own first, as the room may have grown meanwhile.
      if (ready_.empty()) short_of_room_ = false;
      note_workers_wanted();
      if (const auto next = make_way(now)) {
        const int ms = std::max(1, ms_until(*next, now));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      // Workers for the heads waiting, within the bound.
      const int waiting = static_cast<int>(ready_.size()) - idle_ - starting_;
      const int room = limits_.max_workers - workers_;
      work.spawn = std::max(0, std::min(waiting, room));
      if (spawn_paused_until_ && *spawn_paused_until_ > now && (workers_ > 0 || refusals_ > 0)) {
        work.spawn = 0;
        const int ms = std::max(1, ms_until(*spawn_paused_until_, now));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      workers_ += work.spawn;
      starting_ += work.spawn;
      if (stopped_) {
        work.finished = std::all_of(conns_.begin(), conns_.end(),
                                    [](const auto& kv) { return kv.second->state_ == Connection::State::serving; });
      }
      if (work.spawn || !work.released.empty() || work.finished || work.quiet) return work;
    }
    fds.reserve(polled.size() + lingering.size() + 1);
    fds.push_back({wake_read_, POLLIN, 0});
    for (const auto& c : polled) fds.push_back({c->fd_, POLLIN, 0});
    for (const int fd : lingering) fds.push_back({fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r <= 0) return work;
    char drain[256];
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }
    std::lock_guard held(mu_);
    for (size_t i = 1; i <= polled.size(); ++i) {
      const auto& c = polled[i - 1];
      // Doomed meanwhile (by an admission or a stop): closed on the next round.
      if (fds[i].revents && c->state_ == Connection::State::waiting) take_input(c);
    }
    // What refused connections sent is dropped, and a client still sending keeps its
    // connection a while longer; the one whose client has closed (or failed) goes now.
    // Only this thread removes them, so the list's order holds.
    std::vector<int> gone, sending;
    for (size_t i = polled.size() + 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char chunk[16 * 1024];
      ssize_t got = 1;
      bool came = false;
      for (int k = 0; k < 64 && got > 0; ++k) {
        got = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
        came = came || got > 0;
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        gone.push_back(fds[i].fd);
      else if (came)
        sending.push_back(fds[i].fd);
    }
    const auto now = Clock::now();
    std::erase_if(refused_, [&](Refused& r) {
      if (std::find(sending.begin(), sending.end(), r.fd) != sending.end())
        r.quiet_until = std::min(r.until, now + seconds(REFUSED_LINGER));
      if (std::find(gone.begin(), gone.end(), r.fd) == gone.end()) return false;
      close_fd(r.fd);
      return true;
    });
  } catch (...) {
    // Out of memory: the next round tries again.
  }
  return work;
}

void Gate::count_giving_way(const Connection& c, int by) {
  address_of(c).giving_way += by;
  prefix_of(c).giving_way += by;
  giving_way_ += by;
}

int Gate::worker_bound() const {
  if (!short_of_room_) return limits_.max_workers;
  return std::clamp(workers_ - starting_, 1, limits_.max_workers);
}

bool Gate::held_back_by_bounds(const Connection& h, bool less_giving_way) {
  const Address& a = address_of(h);
  const Address& p = prefix_of(h);
  const int by_address = a.serving - (less_giving_way ? a.giving_way : 0);
  const int by_prefix = p.serving - (less_giving_way ? p.giving_way : 0);
  const int all = serving_ - (less_giving_way ? giving_way_ : 0);
  return by_address >= limits_.max_workers_per_address || by_prefix >= limits_.max_workers_per_prefix ||
         all >= worker_bound();
}

void Gate::note_workers_wanted() {
  workers_wanted_.store(std::any_of(ready_.begin(), ready_.end(),
                                    [&](const std::shared_ptr<Connection>& h) { return held_back_by_bounds(*h, false); }),
                        std::memory_order_relaxed);
}

std::optional<Clock::time_point> Gate::make_way(Clock::time_point now) {
  // Nothing to do unless a head is held back as the counts are (a head held back only
  // by the heads before it is looked at once those have workers).
  const int bound = worker_bound();
  const auto held_back = [&](const std::shared_ptr<Connection>& h) { return held_back_by_bounds(*h, true); };
  if (std::none_of(ready_.begin(), ready_.end(), held_back)) return std::nullopt;
  // What each request served has moved, and its bytes a second over at least
  // give_way_after: looked up once a round.
  struct Pace {
    uint64_t moved = 0;
    double rate = 0;
  };
  std::unordered_map<const Connection*, Pace> paces;
  const auto pace = [&](const Connection& c) {
    const auto [it, fresh] = paces.try_emplace(&c);
    if (fresh) {
      const double held_for = std::max(std::chrono::duration<double>(now - c.serving_since_).count(),
                                       std::max(limits_.give_way_after, 1e-3));
      it->second.moved = c.moved();
      it->second.rate = static_cast<double>(it->second.moved) / held_for;
    }
    return it->second;
  };
  // The workers each address and prefix holds and keeps (those giving way are free
  // already), as the heads waiting before take their places.
  std::map<std::string, int> by_address, by_prefix;
  for (const auto& [name, a] : addresses_) by_address[name] = a.serving - a.giving_way;
  for (const auto& [name, p] : prefixes_) by_prefix[name] = p.serving - p.giving_way;
  int all = serving_ - giving_way_;
  std::optional<Clock::time_point> next;
  for (const auto& h : ready_) {
    std::function<bool(const Connection&)> scope;
    if (by_address[h->address_] >= limits_.max_workers_per_address)
      scope = [&](const Connection& c) { return c.address_ == h->address_; };
    else if (by_prefix[h->prefix_] >= limits_.max_workers_per_prefix)
      scope = [&](const Connection& c) { return c.prefix_ == h->prefix_; };
    else if (all >= bound)
      scope = [](const Connection&) { return true; };
    if (scope) {
      // The slowest movers first. The pace of the slowest request in scope, those
      // giving way included (until they end, the others are not cut for the head):
      // a request that has moved nothing yet and may not give way yet is still to
      // show its pace, which it does within moments, so the heads wait for that. Of
      // the requests within a factor of two of that pace and not giving way already,
      // the prefix, then the address, holding the most, then the one served longest
      // goes; it gives way once it has been served for give_way_after.
      std::vector<std::pair<const std::shared_ptr<Connection>*, double>> candidates;
      double slowest = 0;
      bool seen = false, unseen = false;
      for (const auto& [fd, c] : conns_) {
        if (c->state_ != Connection::State::serving || !scope(*c)) continue;
        const Pace p = pace(*c);
        if (p.moved == 0 && !c->give_way_ && c->serving_since_ + seconds(limits_.give_way_after) > now) {
          unseen = true;
          continue;
        }
        slowest = seen ? std::min(slowest, p.rate) : p.rate;
        seen = true;
        if (!c->give_way_) candidates.emplace_back(&c, p.rate);
      }
      if (unseen) {
        const auto look = now + std::chrono::milliseconds(GIVE_WAY_CHECK_MS);
        next = next ? std::min(*next, look) : look;
        continue;
      }
      using Rank = std::tuple<int, int, Clock::time_point>;
      std::shared_ptr<Connection> victim;
      Rank best;
      for (const auto& [held_c, r] : candidates) {
        const Connection& c = **held_c;
        if (r > 2 * slowest) continue;
        const Rank rank{-by_prefix[c.prefix_], -by_address[c.address_], c.serving_since_};
        if (!victim || rank < best) {
          victim = *held_c;
          best = rank;
        }
      }
      if (!victim) continue;  // h waits for a request to end
      if (const auto due = victim->serving_since_ + seconds(limits_.give_way_after); due > now) {
        next = next ? std::min(*next, due) : due;
        continue;
      }
      victim->give_way_ = true;
      count_giving_way(*victim, 1);
      by_address[victim->address_] -= 1;
      by_prefix[victim->prefix_] -= 1;
      all -= 1;
    }
    // h takes the next place free.
    by_address[h->address_] += 1;
    by_prefix[h->prefix_] += 1;
    all += 1;
  }
  return next;
}

std::optional<Clock::time_point> Gate::refuse_for_room(Clock::time_point now, GateWork* work) {
  // Only while no worker is free and the last one the gate started found no room.
  if (!short_of_room_ || idle_ > 0 || ready_.empty()) return std::nullopt;
  std::optional<Clock::time_point> next;
  const std::vector<std::shared_ptr<Connection>> waiting = ready_;  // refusals leave ready_
  // With no worker at all, none of them is served before a thread starts.
  const double wait = workers_ > 0 ? limits_.room_wait : std::min(limits_.room_wait, NO_WORKER_WAIT);
  for (const auto& c : waiting) {
    const auto due = c->ready_since_ + seconds(wait);
    if (due > now) {
      next = next ? std::min(*next, due) : due;
    } else if (!refuse_request(c, work)) {
      // No more refused connections can be kept: the heads wait for a worker; looked
      // at again as those go.
      const auto look = now + seconds(REFUSED_LINGER);
      return next ? std::min(*next, look) : look;
    }
  }
  return next;
}

std::shared_ptr<Connection> Gate::next_request(bool first) noexcept {
  std::unique_lock held(mu_);
  if (first) {
    starting_ -= 1;
    short_of_room_ = false;  // the room took this worker
    refusals_ = 0;
  }
  idle_ += 1;
  const auto until = Clock::now() + seconds(limits_.worker_idle_exit);
  while (true) {
    if (stopped_) break;
    // Of the heads the bounds let through, the one from the prefix, then the address,
    // with the fewest requests being served goes first (a flood that keeps sending
    // requests waits behind the others); among equals, the one that came first.
    auto next = ready_.end();
    std::pair<int, int> next_load;
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      const Address& a = address_of(**it);
      const Address& p = prefix_of(**it);
      if (a.serving >= limits_.max_workers_per_address || p.serving >= limits_.max_workers_per_prefix) continue;
      const std::pair load{p.serving, a.serving};
      if (next == ready_.end() || load < next_load) {
        next = it;
        next_load = load;
      }
    }
    if (next != ready_.end()) {
      std::shared_ptr<Connection> c = *next;
      ready_.erase(next);
      c->state_ = Connection::State::serving;
      c->served_ = true;
      c->begin_serving(Clock::now());
      c->begin_request();
      address_of(*c).serving += 1;
      prefix_of(*c).serving += 1;
      serving_ += 1;
      idle_ -= 1;
      note_workers_wanted();
      // The heads still waiting may need requests to give way as the counts are now.
      if (!ready_.empty()) wake();
      return c;
    }
    if (work_ready_.wait_until(held, until) == std::cv_status::timeout && Clock::now() >= until) break;
  }
  idle_ -= 1;
  workers_ -= 1;
  return nullptr;
}

bool Gate::next_head_at_once(const std::shared_ptr<Connection>& c) noexcept {
  {
    std::lock_guard held(mu_);
    if (stopped_ || !ready_.empty() || c->give_way_) return false;
  }
  const auto until = Clock::now() + std::chrono::milliseconds(2);
  while (true) {
    // A head the gate refuses goes back to the gate.
    const HeadEnd::Kind kind = find_head_end(c->buffered(), limits_.max_head).kind;
    if (kind == HeadEnd::complete) break;
    if (kind != HeadEnd::incomplete || c->eof_) return false;
    pollfd p{c->fd_, POLLIN, 0};
    if (::poll(&p, 1, ms_until(until, Clock::now())) <= 0) return false;
    char chunk[16 * 1024];
    const ssize_t r = ::recv(c->fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (r > 0) {
      try {
        c->buf_.append(chunk, static_cast<size_t>(r));
      } catch (...) {
        return false;
      }
    } else if (r == 0) {
      c->eof_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  c->begin_request();
  return true;
}

void* Gate::finish_request(const std::shared_ptr<Connection>& c, bool keep) noexcept {
  std::lock_guard held(mu_);
  if (c->give_way_) {
    count_giving_way(*c, -1);
    c->give_way_ = false;
  }
  address_of(*c).serving -= 1;
  prefix_of(*c).serving -= 1;
  serving_ -= 1;
  note_workers_wanted();
  if (serving_ == 0) {
    quiet_since_ = Clock::now();
    wake();  // the gate's thread counts the quiet from now
  }
  work_ready_.notify_all();  // a head held back by its address's bound may go now
  if (!ready_.empty()) wake();  // or, when no worker takes one, make way for them
  if (keep && !stopped_) {
    // Back to the gate: the next head may already be here; a connection the client
    // has closed is doomed, and the gate's thread lets go of it.
    begin_waiting(c);
    wake();
    return nullptr;
  }
  address_of(*c).open -= 1;
  prefix_of(*c).open -= 1;
  open_ -= 1;
  GateWork closed;
  forget(c, &closed);
  return closed.released.empty() ? nullptr : closed.released.front();
}

void Gate::spawn_failed(NoWorker why, int count) noexcept {
  // How long the gate starts no worker after one found no room, or after the first of
  // a row of refused threads; a longer row waits up to 8 times as long.
  constexpr auto ROOM_PAUSE = std::chrono::milliseconds(250);
  std::lock_guard held(mu_);
  workers_ -= count;
  starting_ -= count;
  if (why == NoWorker::refused) refusals_ = std::min(refusals_ + 1, 4);
  spawn_paused_until_ = Clock::now() + ROOM_PAUSE * (why == NoWorker::refused ? 1 << (refusals_ - 1) : 1);
  short_of_room_ = true;
}

void Gate::worker_ended() noexcept {
  std::lock_guard held(mu_);
  workers_ -= 1;
}

void Gate::stop() noexcept {
  std::lock_guard held(mu_);
  stopped_ = true;
  for (auto& [fd, c] : conns_)
    if (c->state_ != Connection::State::serving) doom(c);
  work_ready_.notify_all();
  wake();
}

void Gate::end_reading() noexcept {
  std::lock_guard held(mu_);
  for (auto& [fd, c] : conns_)
    if (c->state_ == Connection::State::serving) ::shutdown(fd, SHUT_RD);
}

bool Gate::stopped() const {
  std::lock_guard held(mu_);
  return stopped_;
}

int Gate::workers() const {
  std::lock_guard held(mu_);
  return workers_;
}

int Gate::serving() const {
  std::lock_guard held(mu_);
  return serving_;
}

}  // namespace qz7::http
