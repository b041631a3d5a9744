#include "services/http/http_frame.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/text.h"
#include "framework/support/civil_date.h"

namespace qz7::http {

using namespace pybind11::literals;

namespace {

// True when the exception being handled is a vanished or silent client: a broken or
// reset connection, or the connection's read time limit.
bool client_gone() {
  py::object e = py::module_::import("sys").attr("exc_info")()[py::int_(1)];
  return PyErr_GivenExceptionMatches(e.ptr(), PyExc_ConnectionError) ||
         PyErr_GivenExceptionMatches(e.ptr(), PyExc_TimeoutError);
}

}  // namespace

py::object handler_class(const char* name, const char* doc, py::dict attrs, const FrameOptions& options) {
  py::dict ns = attrs;
  ns["__module__"] = options.module;
  ns["__doc__"] = doc;
  ns["protocol_version"] = options.protocol;
  ns["disable_nagle_algorithm"] = true;
  if (options.read_timeout > 0) ns["timeout"] = options.read_timeout;
  py::object base = py::module_::import("http.server").attr("BaseHTTPRequestHandler");
  // What version_string() gives, computed once.
  ns["_server_header"] = py::str("{} {}").format(base.attr("server_version"), base.attr("sys_version"));
  py::object cls = qz7::py::new_class(name, py::make_tuple(base), ns);
  qz7::py::method(cls, "log_message", [](py::args) {});
  return cls;
}

namespace {

// What the frame keeps of one server, outside the interpreter: the connections being
// served and the threads serving them. Nothing here needs the GIL, so a thread that
// the interpreter ends at exit (it unwinds the thread's stack) leaves it consistent.
struct ServerState {
  std::mutex mu;
  std::set<int> open;          // descriptors of the connections being served
  std::atomic<int> active{0};  // connection threads running
  int max = 0;
  bool stopped = false;        // guarded by the GIL

  // Ends the reading side of every connection being served: a thread waiting for
  // the next request of a kept-alive connection sees its end; a reply under way is
  // still written.
  void end_reading() {
    std::lock_guard held(mu);
    for (int fd : open) ::shutdown(fd, SHUT_RD);
  }
};

std::shared_ptr<ServerState> state_of(py::handle server) {
  return *static_cast<std::shared_ptr<ServerState>*>(py::capsule(server.attr("_frame_state")).get_pointer());
}

// The servers of this module that are still referenced, for the exit hook.
py::object& live_servers() {
  static py::object* servers = new py::object(py::module_::import("weakref").attr("WeakSet")());  // never destroyed
  return *servers;
}

// At interpreter exit: stop every server and give its connection threads a few
// seconds to end, so that none is still inside this library when the interpreter
// goes away.
void stop_all_at_exit() {
  for (py::handle server : py::list(live_servers())) {
    std::shared_ptr<ServerState> st = state_of(server);
    if (!st->stopped) stop_server(server);
    st->end_reading();
    py::gil_scoped_release unlocked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (st->active.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

py::object bind_server(py::handle host, py::handle port, py::handle handler_cls, const FrameOptions& options) {
  py::object base = py::module_::import("http.server").attr("ThreadingHTTPServer");
  py::dict ns;
  ns["__module__"] = options.module;
  ns["request_queue_size"] = options.backlog;
  // stop() never waits for connections being served.
  ns["block_on_close"] = false;
  if (PyUnicode_Check(host.ptr()) && PySequence_Contains(host.ptr(), py::str(":").ptr()) == 1)
    ns["address_family"] = py::module_::import("socket").attr("AF_INET6");
  py::object cls = qz7::py::new_class("Server", py::make_tuple(base), ns);
  auto st = std::make_shared<ServerState>();
  st->max = options.max_connections;

  // At most max connections are served at once: one beyond them is closed as it is
  // accepted (the accept loop never waits, so stop() is never held up).
  qz7::py::method(cls, "process_request", [base, st](py::handle self, py::handle request, py::handle address) {
    if (st->active.fetch_add(1) >= st->max) {
      --st->active;
      self.attr("shutdown_request")(request);
      return;
    }
    const int fd = request.attr("fileno")().cast<int>();
    {
      std::lock_guard held(st->mu);
      st->open.insert(fd);
    }
    try {
      base.attr("process_request")(self, request, address);
    } catch (py::error_already_set&) {
      --st->active;
      {
        std::lock_guard held(st->mu);
        st->open.erase(fd);
      }
      throw;
    }
  });
  qz7::py::method(cls, "process_request_thread", [base, st](py::handle self, py::handle request, py::handle address) {
    struct Done {
      ServerState& s;
      ~Done() { --s.active; }
    } done{*st};
    base.attr("process_request_thread")(self, request, address);
  });
  qz7::py::method(cls, "shutdown_request", [base, st](py::handle self, py::handle request) {
    const int fd = request.attr("fileno")().cast<int>();
    {
      std::lock_guard held(st->mu);
      st->open.erase(fd);
    }
    base.attr("shutdown_request")(self, request);
  });
  const bool report = options.report_errors;
  qz7::py::method(cls, "handle_error", [base, report](py::handle self, py::handle request, py::handle address) {
    if (report && !client_gone()) base.attr("handle_error")(self, request, address);
  });

  py::object server = cls(py::make_tuple(host, port), handler_cls);
  server.attr("_frame_state") = py::capsule(new std::shared_ptr<ServerState>(st), [](void* p) {
    delete static_cast<std::shared_ptr<ServerState>*>(p);
  });
  static bool hooked = false;
  if (!hooked) {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_all_at_exit));
    hooked = true;
  }
  live_servers().attr("add")(server);
  return server;
}

py::object serve_in_background(py::handle server) {
  // The loop looks for a stop request this often: stop() waits at most that long.
  constexpr double POLL_SECONDS = 0.05;
  py::object thread = py::module_::import("threading").attr("Thread")(
      "target"_a = server.attr("serve_forever"), "kwargs"_a = py::dict("poll_interval"_a = POLL_SECONDS),
      "daemon"_a = true);
  thread.attr("start")();
  return thread;
}

bool loopback_host(py::handle host) {
  if (!PyUnicode_Check(host.ptr())) return false;
  for (const char* name : {"127.0.0.1", "localhost", "::1"})
    if (PyUnicode_CompareWithASCIIString(host.ptr(), name) == 0) return true;
  return false;
}

py::str base_url(py::handle host, py::handle port) {
  const std::string h = qz7::py::text_of(host);
  const bool v6 = h.find(':') != std::string::npos;
  return py::str((v6 ? "http://[" + h + "]:" : "http://" + h + ":") + qz7::py::text_of(port));
}

void stop_server(py::handle server) {
  std::shared_ptr<ServerState> st = state_of(server);
  server.attr("shutdown")();
  server.attr("server_close")();
  st->stopped = true;
  st->end_reading();
}

namespace {

// The standard reason phrase of every status the framework knows.
const std::string& reason_phrase(int code) {
  static std::map<int, std::string>* phrases = nullptr;  // never destroyed: threads may outlive the interpreter
  if (!phrases) {
    auto* p = new std::map<int, std::string>;
    py::dict responses = py::module_::import("http.server").attr("BaseHTTPRequestHandler").attr("responses");
    for (auto [k, v] : responses) (*p)[k.cast<int>()] = py::str(py::tuple(py::reinterpret_borrow<py::object>(v))[0]);
    phrases = p;
  }
  static const std::string none;
  const auto it = phrases->find(code);
  return it == phrases->end() ? none : it->second;
}

// The Date header's value for now, formatted once a second.
std::string date_now() {
  static std::mutex mu;
  static int64_t second = -1;
  static std::string text;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  std::lock_guard held(mu);
  if (now != second) {
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t days_since = now / 86400;
    const int64_t rest = now % 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days_since, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", days[days_since % 7], d,
                  months[m - 1], static_cast<long long>(y), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    text = buf;
    second = now;
  }
  return text;
}

bool is_latin1_space(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

bool equals_lower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

Headers headers_of(py::handle pairs) {
  Headers out;
  for (py::handle pair : pairs) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(pair));
    out.emplace_back(qz7::py::text_of(t[0]), qz7::py::text_of(t[1]));
  }
  return out;
}

void write_reply(py::handle handler, int code, py::handle body, std::string_view ctype, const Headers& headers,
                 bool include_body, bool close) {
  const Py_ssize_t length = PyObject_Length(body.ptr());
  if (length < 0) throw py::error_already_set();
  const bool head_request = py::str(handler.attr("command")).equal(py::str("HEAD"));
  const bool send_body = include_body && length > 0 && !head_request;
  if (close) handler.attr("close_connection") = true;
  // A request of HTTP/0.9 gets no status line and no headers, as the framework does it.
  if (py::str(handler.attr("request_version")).equal(py::str("HTTP/0.9"))) {
    if (send_body) handler.attr("wfile").attr("write")(body);
    return;
  }
  std::string out = qz7::py::text_of(handler.attr("protocol_version"));
  out += " " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
  out += "Server: " + qz7::py::text_of(handler.attr("_server_header")) + "\r\n";
  out += "Date: " + date_now() + "\r\n";
  out += "Content-Type: ";
  out += ctype;
  out += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // Up to this size the body goes out in the header block's write.
  constexpr Py_ssize_t ONE_WRITE = 16 * 1024;
  py::object write = handler.attr("wfile").attr("write");
  if (send_body && length <= ONE_WRITE) {
    qz7::py::ByteView view(body);
    PyObject* whole = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(out.size()) + length);
    if (!whole) throw py::error_already_set();
    std::memcpy(PyBytes_AS_STRING(whole), out.data(), out.size());
    std::memcpy(PyBytes_AS_STRING(whole) + out.size(), view.view().data(), view.view().size());
    write(py::reinterpret_steal<py::object>(whole));
    return;
  }
  write(qz7::py::to_bytes(out));
  if (send_body) write(body);
}

std::vector<std::string_view> RequestHead::values(std::string_view lower_name) const {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : lines)
    if (equals_lower(name, lower_name)) out.emplace_back(value);
  return out;
}

std::optional<std::string_view> RequestHead::first(std::string_view lower_name) const {
  for (const auto& [name, value] : lines)
    if (equals_lower(name, lower_name)) return std::string_view(value);
  return std::nullopt;
}

RequestHead read_head(py::handle handler) {
  RequestHead head;
  py::list items = handler.attr("headers").attr("items")();
  head.lines.reserve(items.size());
  for (py::handle item : items) {
    PyObject* pair = item.ptr();
    head.lines.emplace_back(qz7::py::latin1_view(PyTuple_GET_ITEM(pair, 0)),
                            qz7::py::latin1_view(PyTuple_GET_ITEM(pair, 1)));
  }
  return head;
}

std::optional<int64_t> parse_int(std::string_view s) {
  while (!s.empty() && is_latin1_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_latin1_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  uint64_t v = 0;
  bool saturated = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (s[i - 1] == '_') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) saturated = true;
    else v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t LIMIT = static_cast<uint64_t>(INT64_MAX);
  if (saturated || v > LIMIT) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

DeclaredBody declared_body(const RequestHead& head) {
  DeclaredBody d;
  if (head.first("transfer-encoding")) {
    d.kind = DeclaredBody::chunked;
    return d;
  }
  const auto lengths = head.values("content-length");
  if (lengths.empty()) return d;
  const auto strip = [](std::string_view v) {
    while (!v.empty() && is_latin1_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_latin1_space(v.back())) v.remove_suffix(1);
    return v;
  };
  const std::string_view first = strip(lengths[0]);
  for (std::string_view v : lengths)
    if (strip(v) != first) {
      d.kind = DeclaredBody::conflicting;
      return d;
    }
  if (first.empty()) return d;
  const auto n = parse_int(first);
  if (!n) {
    d.kind = DeclaredBody::malformed;
    return d;
  }
  d.kind = DeclaredBody::sized;
  d.length = *n;
  return d;
}

DeclaredBody declared_body(py::handle handler) { return declared_body(read_head(handler)); }

}  // namespace qz7::http
