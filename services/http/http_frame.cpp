#include "services/http/http_frame.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "framework/pybridge/ints.h"

namespace qz7::http {

using namespace pybind11::literals;

namespace {

py::object make_class(const char* name, py::handle base, py::dict ns) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, py::make_tuple(base), ns);
}

// True when the exception being handled is a vanished or silent client: a broken or
// reset connection, or the connection's read time limit.
bool client_gone() {
  py::object e = py::module_::import("sys").attr("exc_info")()[py::int_(1)];
  return PyErr_GivenExceptionMatches(e.ptr(), PyExc_ConnectionError) ||
         PyErr_GivenExceptionMatches(e.ptr(), PyExc_TimeoutError);
}

}  // namespace

void add_method(py::handle cls, const char* name, py::handle f) { py::setattr(cls, name, f); }

py::object handler_class(const char* name, const char* doc, py::dict attrs, const FrameOptions& options) {
  py::dict ns = attrs;
  ns["__module__"] = options.module;
  ns["__doc__"] = doc;
  ns["protocol_version"] = options.protocol;
  ns["disable_nagle_algorithm"] = true;
  if (options.read_timeout > 0) ns["timeout"] = options.read_timeout;
  py::object cls = make_class(name, py::module_::import("http.server").attr("BaseHTTPRequestHandler"), ns);
  add_method(cls, "log_message", py::cpp_function([](py::args) {}, py::name("log_message"), py::is_method(cls)));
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
  py::object cls = make_class("Server", base, ns);
  auto st = std::make_shared<ServerState>();
  st->max = options.max_connections;

  // At most max connections are served at once: one beyond them is closed as it is
  // accepted (the accept loop never waits, so stop() is never held up).
  add_method(cls, "process_request",
             py::cpp_function(
                 [base, st](py::handle self, py::handle request, py::handle address) {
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
                 },
                 py::name("process_request"), py::is_method(cls)));
  add_method(cls, "process_request_thread",
             py::cpp_function(
                 [base, st](py::handle self, py::handle request, py::handle address) {
                   struct Done {
                     ServerState& s;
                     ~Done() { --s.active; }
                   } done{*st};
                   base.attr("process_request_thread")(self, request, address);
                 },
                 py::name("process_request_thread"), py::is_method(cls)));
  add_method(cls, "shutdown_request",
             py::cpp_function(
                 [base, st](py::handle self, py::handle request) {
                   const int fd = request.attr("fileno")().cast<int>();
                   {
                     std::lock_guard held(st->mu);
                     st->open.erase(fd);
                   }
                   base.attr("shutdown_request")(self, request);
                 },
                 py::name("shutdown_request"), py::is_method(cls)));
  const bool report = options.report_errors;
  add_method(cls, "handle_error",
             py::cpp_function(
                 [base, report](py::handle self, py::handle request, py::handle address) {
                   if (report && !client_gone()) base.attr("handle_error")(self, request, address);
                 },
                 py::name("handle_error"), py::is_method(cls)));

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
  py::object thread =
      py::module_::import("threading").attr("Thread")("target"_a = server.attr("serve_forever"), "daemon"_a = true);
  thread.attr("start")();
  return thread;
}

void stop_server(py::handle server) {
  std::shared_ptr<ServerState> st = state_of(server);
  server.attr("shutdown")();
  server.attr("server_close")();
  st->stopped = true;
  st->end_reading();
}

void write_reply(py::handle handler, int code, py::handle body, std::string_view ctype, const Headers& headers,
                 bool include_body, bool close) {
  const Py_ssize_t length = PyObject_Length(body.ptr());
  if (length < 0) throw py::error_already_set();
  py::object send_header = handler.attr("send_header");
  handler.attr("send_response")(code);
  send_header("Content-Type", py::str(ctype.data(), ctype.size()));
  send_header("Content-Length", std::to_string(length));
  for (const auto& [name, value] : headers) send_header(name, value);
  if (close) send_header("Connection", "close");
  handler.attr("end_headers")();
  if (include_body && length > 0 && !py::str(handler.attr("command")).equal(py::str("HEAD")))
    handler.attr("wfile").attr("write")(body);
}

DeclaredBody declared_body(py::handle handler) {
  py::object headers = handler.attr("headers");
  DeclaredBody d;
  if (!headers.attr("get")("Transfer-Encoding").is_none()) {
    d.kind = DeclaredBody::chunked;
    return d;
  }
  py::object lines = headers.attr("get_all")("Content-Length");
  if (lines.is_none()) return d;
  py::list values(lines);
  py::str first = py::str(values[0]).attr("strip")();
  for (py::handle v : values)
    if (!py::str(v).attr("strip")().equal(first)) {
      d.kind = DeclaredBody::conflicting;
      return d;
    }
  if (py::len(first) == 0) return d;
  try {
    d.length = qz7::py::clamp_int(py::module_::import("builtins").attr("int")(first));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    d.kind = DeclaredBody::malformed;
    return d;
  }
  d.kind = DeclaredBody::sized;
  return d;
}

}  // namespace qz7::http
