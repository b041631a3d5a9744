#include "framework/http/http_frame.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/text.h"
#include "framework/support/chunk_size.h"
#include "framework/support/civil_date.h"
#include "framework/support/memory.h"
#include "framework/support/threads.h"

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
  py::object base = py::module_::import("http.server").attr("BaseHTTPRequestHandler");
  // What version_string() gives, computed once.
  ns["_server_header"] = py::str("{} {}").format(base.attr("server_version"), base.attr("sys_version"));
  py::object cls = qz7::py::new_class(name, py::make_tuple(base), ns);
  qz7::py::method(cls, "log_message", [](py::args) {});
  return cls;
}

namespace {

// Set by tune_allocator_for_service: the gate's thread trims the heap when quiet.
std::atomic<bool> trim_when_quiet{false};
// The allocator's arenas the threads of a service program share under an
// address-space limit.
constexpr int SERVICE_ARENAS = 2;
// The stacks their threads reserve then: what the interpreter and the codecs take, with
// room to spare.
constexpr size_t SERVICE_THREAD_STACK = size_t{2} << 20;

// What the frame keeps of one server outside the interpreter. Nothing here is a
// Python object, so a thread that the interpreter ends at exit (it unwinds the
// thread's stack) may drop the last reference without the GIL.
struct ServerState {
  std::shared_ptr<Gate> gate;
  bool gate_started = false;  // guarded by the GIL
  bool looped = false;        // the accept loop has run (guarded by the GIL)
  bool stopped = false;       // guarded by the GIL
};

// The Python side of one connection, owned by the gate's Connection as its owner
// object and let go of only with the GIL.
struct PyConnection {
  PyObject* client_address = nullptr;  // as the accept loop gave it
  int family = 0;
  PyObject* sock = nullptr;     // a socket object on a duplicate of the descriptor
  PyObject* handler = nullptr;  // the request handler object of the connection
};

std::shared_ptr<ServerState> state_of(py::handle server) {
  return *static_cast<std::shared_ptr<ServerState>*>(py::capsule(server.attr("_frame_state")).get_pointer());
}

// The servers of this module that are still referenced, for the exit hook.
py::object& live_servers() {
  static py::object* servers = new py::object(py::module_::import("weakref").attr("WeakSet")());  // never destroyed
  return *servers;
}

// Calls f, which must not throw, with the GIL released. The GIL is taken back by a
// plain call, not by a destructor: at interpreter exit the interpreter ends a daemon
// thread there by unwinding its stack.
template <class F>
auto without_gil(F&& f) {
  static_assert(noexcept(f()));
  PyThreadState* ts = PyEval_SaveThread();
  auto result = f();
  PyEval_RestoreThread(ts);
  return result;
}

// Runs f and discards any error it raises (a Python error stays pending nowhere).
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
  }
}

// Ends the Python side of a connection: the handler's streams, then the socket (its
// writing side first, as the server framework does).
void release_connection(void* object) {
  auto* pc = static_cast<PyConnection*>(object);
  if (!pc) return;
  if (pc->handler) quietly([&] { py::handle(pc->handler).attr("finish")(); });
  if (pc->sock) {
    quietly([&] { py::handle(pc->sock).attr("shutdown")(static_cast<int>(SHUT_WR)); });
    quietly([&] { py::handle(pc->sock).attr("close")(); });
  }
  Py_XDECREF(pc->handler);
  Py_XDECREF(pc->sock);
  Py_XDECREF(pc->client_address);
  delete pc;
}

// The handler object of a connection, made without running the handler's own loop:
// one request at a time is served by handle_one_request.
void make_handler(py::handle server, const std::shared_ptr<Connection>& c, PyConnection& pc) {
  const ServerState& st = *state_of(server);
  const int fd = ::dup(c->fd());
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  py::object sock;
  try {
    sock = py::module_::import("socket").attr("socket")(pc.family, static_cast<int>(SOCK_STREAM), 0, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // What a handler does with the socket itself (the frame reads and writes through the
  // gate) waits no longer than a body read may.
  const double wait_limit = st.gate->limits().read_timeout;
  sock.attr("settimeout")(wait_limit > 0 ? py::object(py::float_(wait_limit)) : py::object(py::none()));
  pc.sock = py::object(sock).release().ptr();
  py::object cls = server.attr("RequestHandlerClass");
  py::object h = cls.attr("__new__")(cls);
  h.attr("request") = sock;
  h.attr("client_address") = py::handle(pc.client_address);
  h.attr("server") = server;
  h.attr("connection") = sock;
  py::object reader = server.attr("_frame_reader")();
  reader.attr("_c") = py::capsule(new std::weak_ptr<Connection>(c),
                                  [](void* p) { delete static_cast<std::weak_ptr<Connection>*>(p); });
  h.attr("rfile") = reader;
  py::object writer = server.attr("_frame_writer")();
  writer.attr("_c") = reader.attr("_c");
  h.attr("wfile") = writer;
  pc.handler = h.release().ptr();
}

// Reports the error e of a request as the server framework does: through the
// server's handle_error, with e as the exception being handled.
void report(py::handle server, const PyConnection& pc, py::error_already_set& e) {
  PyObject *saved_type, *saved_value, *saved_tb;
  PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
  PyObject* tb = e.trace().ptr();
  Py_XINCREF(e.type().ptr());
  Py_XINCREF(e.value().ptr());
  Py_XINCREF(tb);
  PyErr_SetExcInfo(e.type().ptr(), e.value().ptr(), tb);
  quietly([&] {
    server.attr("handle_error")(pc.sock ? py::handle(pc.sock) : py::handle(Py_None), py::handle(pc.client_address));
  });
  PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
}

// Serves the request whose head c holds; true when the connection is to stay open.
// An error other than Exception (an exit request) passes on after the connection is
// closed.
bool serve(py::handle server, Gate& gate, const std::shared_ptr<Connection>& c) {
  auto* pc = static_cast<PyConnection*>(c->owner_object);
  bool keep = false;
  try {
    if (!pc->handler) make_handler(server, c, *pc);
    py::handle h(pc->handler);
    h.attr("handle_one_request")();
    keep = PyObject_IsTrue(h.attr("close_connection").ptr()) == 0;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      c->owner_object = nullptr;
      release_connection(pc);
      release_connection(gate.finish_request(c, false));
      throw;
    }
    if (qz7::py::is_resource_failure(e) && !c->reply_started() && !c->body_timed_out()) {
      // Short of memory, a thread or a descriptor before any reply: the client is told
      // to come back, not cut off.
      c->send_now(gate_reply(gate.limits().protocol, 503));
      c->discard_input();
      keep = false;
    } else if (!c->body_timed_out()) {
      report(server, *pc, e);
    }
  }
  if (c->body_timed_out()) {
    // The body stopped coming, or its request gave way (the interpreter's handler gives
    // up on the connection, or the error escaped): the request ends with 408 unless a
    // reply has begun, the connection closes, and the worker is free.
    keep = false;
    if (!c->reply_started()) {
      c->send_now(gate_reply(gate.limits().protocol, 408));
      c->discard_input();
    }
  }
  if (!keep) {
    c->owner_object = nullptr;
    release_connection(pc);
  }
  return keep;
}

// Starts a daemon thread running body; false when no thread could be started.
bool start_thread(py::handle server, py::cpp_function body) {
  try {
    py::object thread =
        py::module_::import("threading").attr("Thread")("target"_a = body, "daemon"_a = true);
    thread.attr("start")();
    py::list threads = server.attr("_frame_threads");
    py::list alive;
    for (py::handle t : threads)
      if (py::bool_(t.attr("is_alive")())) alive.append(t);
    alive.append(thread);
    server.attr("_frame_threads") = alive;
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

// A worker: serves requests the gate hands on until the gate lets it go. A client
// whose next request follows at once keeps its worker.
void worker_loop(py::object server, std::shared_ptr<Gate> gate, std::shared_ptr<ThreadRoom> room) {
  bool first = true;
  std::shared_ptr<Connection> c;
  while (true) {
    if (!c) {
      c = without_gil([&]() noexcept { return gate->next_request(first); });
      first = false;
      if (!c) {
        room->release();
        return;
      }
    }
    bool keep;
    try {
      keep = serve(server, *gate, c);
    } catch (...) {
      gate->worker_ended();
      room->release();
      throw;
    }
    if (keep && without_gil([&]() noexcept { return gate->next_head_at_once(c); })) continue;
    release_connection(gate->finish_request(c, keep));
    c.reset();
  }
}

// The gate's thread: polls the connections, and with the GIL starts workers and
// lets go of the Python side of the connections it closed. It takes the GIL only for
// that: under a flood of connections, a thread that took it after every round would
// keep the accept loop waiting for it.
void gate_loop(py::object server, std::shared_ptr<Gate> gate) {
  while (true) {
    GateWork work = without_gil([&]() noexcept {
      while (true) {
        GateWork w = gate->poll_once();
        // Served, and quiet since: in a service program, the memory freed meanwhile
        // goes back to the system.
        if (w.quiet && trim_when_quiet.load()) ::malloc_trim(0);
        if (w.spawn > 0 || !w.released.empty() || w.finished || w.quiet) return w;
      }
    });
    for (void* object : work.released) release_connection(object);
    // Quiet: the service gives back what it kept for the requests (its hook).
    if (work.quiet && py::hasattr(server, "_frame_when_quiet")) {
      quietly([&] { server.attr("_frame_when_quiet")(); });
      if (trim_when_quiet.load()) without_gil([]() noexcept { return ::malloc_trim(0); });
    }
    // Under an address-space limit a worker starts only while the room takes its thread
    // (its stack, and an arena the allocator would keep to the end of the process), so
    // that a burst of requests does not leave the limit full of arenas: the heads wait
    // for the workers there are. A gate without a worker always gets one.
    // A thread the system refuses (EAGAIN, ENOMEM) is not asked for again in the same
    // round: the gate pauses before the next try.
    const int others = without_gil([&]() noexcept { return gate->workers(); }) - work.spawn;
    int started_now = 0;
    for (int i = 0; i < work.spawn; ++i) {
      auto room = std::make_shared<ThreadRoom>(claim_thread_room(others + started_now <= 0));
      if (!*room) {
        gate->spawn_failed(Gate::NoWorker::no_room);
        continue;
      }
      const bool started =
          start_thread(server, py::cpp_function([server, gate, room] { worker_loop(server, gate, room); }));
      if (started) {
        ++started_now;
      } else {
        room->release();
        gate->spawn_failed(Gate::NoWorker::refused, work.spawn - i);
        break;
      }
    }
    if (work.finished) return;
  }
}

// How long the interpreter's exit waits for each of its steps: the holds of service
// programs, and the servers' threads.
constexpr auto EXIT_WAIT = std::chrono::seconds(5);

// The ServingHolds of this module on threads other than the main one.
struct Holds {
  std::mutex m;
  std::condition_variable cv;
  bool ending = false;  // the interpreter's exit has begun
  int held = 0;
};

Holds& holds() {
  static Holds* h = new Holds;  // never destroyed: a thread may wait on it to the end of the process
  return *h;
}

// The services that stop_at_exit names and that are still referenced.
py::object& live_services() {
  static py::object* services = new py::object(py::module_::import("weakref").attr("WeakSet")());  // never destroyed
  return *services;
}

// At interpreter exit, before it finalizes: the threads that hold a service program's
// main() stop their services and leave; then the services that stop_at_exit names stop,
// and every server still running stops and its threads get a few seconds to end, so
// that none is still inside this library when the interpreter goes away.
void stop_all_at_exit() {
  Holds& h = holds();
  without_gil([&]() noexcept {
    std::unique_lock<std::mutex> lock(h.m);
    h.ending = true;
    h.cv.notify_all();
    return h.cv.wait_for(lock, EXIT_WAIT, [&] { return h.held == 0; });
  });
  for (py::handle service : py::list(live_services())) quietly([&] { service.attr("stop")(); });
  const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
  for (py::handle server : py::list(live_servers())) {
    std::shared_ptr<ServerState> st = state_of(server);
    // A server whose accept loop never ran is not waited for (it would never end).
    if (!st->stopped && !st->looped) server.attr("server_close")();
    if (!st->stopped && st->looped) stop_server(server);
    st->gate->stop();
    st->gate->end_reading();
    for (py::handle thread : py::list(server.attr("_frame_threads"))) {
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left > 0) thread.attr("join")(left);
    }
  }
}

// Registers stop_all_at_exit with the interpreter, once.
void hook_exit() {
  static bool hooked = false;  // guarded by the GIL
  if (hooked) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_all_at_exit));
  hooked = true;
}

// The connection a request stream of the frame (a handler's rfile or wfile) belongs
// to, or null once the stream is closed or the connection gone.
std::shared_ptr<Connection> connection_of(py::handle stream) {
  py::object c = py::getattr(stream, "_c", py::none());
  if (c.is_none()) return nullptr;
  return static_cast<std::weak_ptr<Connection>*>(py::capsule(c).get_pointer())->lock();
}

// Runs step, a wait on a connection, without the GIL; its failure as the
// interpreter's error (TimeoutError for the limits, OSError for the socket).
template <class Step>
auto on_connection(Step&& step) {
  std::exception_ptr failed;
  auto result = without_gil([&]() noexcept {
    try {
      return step();
    } catch (...) {
      failed = std::current_exception();
      return decltype(step())();
    }
  });
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const ReadTimeout&) {
      PyErr_SetString(PyExc_TimeoutError, "timed out");
    } catch (const std::system_error& e) {
      errno = e.code().value();
      PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
    throw py::error_already_set();
  }
  return result;
}

// The read stream of a connection's handler (its rfile): what the gate has received,
// then the socket, within the gate's limits for bodies.
py::object reader_class(const FrameOptions& options, std::shared_ptr<Gate> gate) {
  py::dict ns;
  ns["__module__"] = options.module;
  ns["__doc__"] = "The request stream of one connection: read(n), readline(limit) and close().";
  py::object cls = qz7::py::new_class("RequestStream", py::tuple(), ns);
  qz7::py::method(
      cls, "read",
      [gate](py::handle self, py::object size) -> py::object {
        std::shared_ptr<Connection> c = connection_of(self);
        if (!c) return py::bytes();
        const GateLimits& limits = gate->limits();
        if (size.is_none() || py::int_(size).cast<int64_t>() < 0) {
          std::string all;
          while (true) {
            all += c->buffered();
            c->consume(c->buffered().size());
            if (!on_connection([&] { return c->fill(limits); })) break;
          }
          return qz7::py::to_bytes(all);
        }
        const auto n = static_cast<size_t>(py::int_(size).cast<int64_t>());
        PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (!out) throw py::error_already_set();
        py::object bytes = py::reinterpret_steal<py::object>(out);
        char* dst = PyBytes_AS_STRING(out);
        const size_t got = on_connection([&] { return c->read(dst, n, limits); });
        if (got < n) {
          if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(got)) != 0) {
            bytes.release();
            throw py::error_already_set();
          }
          bytes.release();
          bytes = py::reinterpret_steal<py::object>(out);
        }
        return bytes;
      },
      py::arg("size") = -1);
  qz7::py::method(
      cls, "readline",
      [gate](py::handle self, py::object size) -> py::object {
        std::shared_ptr<Connection> c = connection_of(self);
        if (!c) return py::bytes();
        const int64_t given = size.is_none() ? -1 : py::int_(size).cast<int64_t>();
        const size_t limit = given < 0 ? SIZE_MAX : static_cast<size_t>(given);
        while (true) {
          const std::string_view have = c->buffered();
          const size_t nl = have.substr(0, std::min(limit, have.size())).find('\n');
          if (nl != std::string_view::npos || have.size() >= limit) {
            const size_t n = nl != std::string_view::npos ? nl + 1 : limit;
            py::bytes line(have.data(), n);
            c->consume(n);
            return line;
          }
          if (!on_connection([&] { return c->fill(gate->limits()); })) {
            py::bytes rest(have.data(), have.size());
            c->consume(have.size());
            return rest;
          }
        }
      },
      py::arg("size") = -1);
  qz7::py::method(cls, "readable", [](py::handle) { return true; });
  qz7::py::method(cls, "close", [](py::handle self) { self.attr("_c") = py::none(); });
  return cls;
}

// The write stream of a connection's handler (its wfile): each write goes out whole
// before it returns, within the gate's limits for replies.
py::object writer_class(const FrameOptions& options, std::shared_ptr<Gate> gate) {
  py::dict ns;
  ns["__module__"] = options.module;
  ns["__doc__"] = "The reply stream of one connection: write(data), flush() and close().";
  ns["closed"] = false;
  py::object cls = qz7::py::new_class("ReplyStream", py::tuple(), ns);
  qz7::py::method(cls, "write", [gate](py::handle self, py::handle data) {
    std::shared_ptr<Connection> c = connection_of(self);
    if (!c) throw py::value_error("I/O operation on closed file.");
    qz7::py::ByteView view(data);
    on_connection([&] {
      c->write(view.view(), gate->limits());
      return 0;
    });
    return view.view().size();
  });
  qz7::py::method(cls, "flush", [](py::handle) {});
  qz7::py::method(cls, "writable", [](py::handle) { return true; });
  qz7::py::method(cls, "close", [](py::handle self) {
    self.attr("_c") = py::none();
    self.attr("closed") = true;
  });
  return cls;
}

// The descriptors this process may open, or 0 when there is no limit.
uint64_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace

std::shared_ptr<const std::atomic<bool>> workers_wanted(py::handle handler) {
  py::object server = py::getattr(handler, "server", py::none());
  if (server.is_none() || !py::hasattr(server, "_frame_state")) return nullptr;
  std::shared_ptr<Gate> gate = state_of(server)->gate;
  if (!gate) return nullptr;
  return std::shared_ptr<const std::atomic<bool>>(gate, &gate->workers_wanted());
}

void apply_environment(GateLimits& limits) {
  struct Seconds {
    const char* name;
    double GateLimits::*field;
  };
  struct Count {
    const char* name;
    int GateLimits::*field;
  };
  static const Seconds seconds_fields[] = {
      {"QZ7_HTTP_HEAD_TIMEOUT", &GateLimits::head_timeout},
      {"QZ7_HTTP_IDLE_TIMEOUT", &GateLimits::idle_timeout},
      {"QZ7_HTTP_READ_TIMEOUT", &GateLimits::read_timeout},
      {"QZ7_HTTP_GIVE_WAY_AFTER", &GateLimits::give_way_after},
      {"QZ7_HTTP_ROOM_WAIT", &GateLimits::room_wait},
  };
  static const Count count_fields[] = {
      {"QZ7_HTTP_MAX_OPEN", &GateLimits::max_open},
      {"QZ7_HTTP_MAX_OPEN_PER_ADDRESS", &GateLimits::max_open_per_address},
      {"QZ7_HTTP_MAX_OPEN_PER_PREFIX", &GateLimits::max_open_per_prefix},
      {"QZ7_HTTP_MAX_WORKERS", &GateLimits::max_workers},
      {"QZ7_HTTP_MAX_WORKERS_PER_ADDRESS", &GateLimits::max_workers_per_address},
      {"QZ7_HTTP_MAX_WORKERS_PER_PREFIX", &GateLimits::max_workers_per_prefix},
  };
  const auto value = [](const char* name) -> std::optional<double> {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == text || *end || !std::isfinite(v) || v < 0)
      throw std::invalid_argument(std::string("not a number of seconds or a count: ") + name + "=" + text);
    return v;
  };
  // A whole number from 1 to most, or nullopt.
  const auto whole = [&](const char* name, double most) -> std::optional<double> {
    const auto v = value(name);
    if (v && (*v < 1 || *v > most || *v != std::floor(*v)))
      throw std::invalid_argument(std::string("not a whole number from 1 on: ") + name + "=" + std::getenv(name));
    return v;
  };
  for (const auto& f : seconds_fields)
    if (const auto v = value(f.name)) limits.*f.field = *v;
  for (const auto& f : count_fields)
    if (const auto v = whole(f.name, INT32_MAX)) limits.*f.field = static_cast<int>(*v);
  if (const auto v = whole("QZ7_HTTP_MAX_HEAD", 1e12)) limits.max_head = static_cast<size_t>(*v);
}

namespace {

// Starts the gate's thread of a server unless it runs; throws std::runtime_error when
// no thread could be started.
void start_gate_thread(py::handle server, ServerState& st) {
  if (st.gate_started) return;
  std::shared_ptr<Gate> gate = st.gate;
  py::object self = py::reinterpret_borrow<py::object>(server);
  if (!start_thread(server, py::cpp_function([self, gate] { gate_loop(self, gate); })))
    throw std::runtime_error("cannot start the connection gate's thread");
  st.gate_started = true;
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

  GateLimits limits = options.limits;
  limits.protocol = options.protocol;
  apply_environment(limits);
  // A connection being served takes two descriptors (the gate's and its socket
  // object's); some are left to the rest of the process.
  if (const uint64_t fds = descriptor_limit(); fds > 0) {
    const auto fit = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(fds, 192) / 2 - 64, INT32_MAX));
    if (fit < limits.max_open) {
      limits.max_open = fit;
      limits.max_open_per_address = std::min(limits.max_open_per_address, std::max(1, fit / 4));
      limits.max_open_per_prefix = std::min(limits.max_open_per_prefix, std::max(1, fit / 2));
    }
  }
  auto st = std::make_shared<ServerState>();
  st->gate = std::make_shared<Gate>(limits);

  // Each accepted connection goes to the gate; the gate's thread runs from the start of
  // the accept loop's (serve_in_background), or else starts with the first.
  qz7::py::method(cls, "process_request", [st](py::handle self, py::handle request, py::handle address) {
    start_gate_thread(self, *st);
    const int family = request.attr("family").cast<int>();
    const std::string client = py::str(py::reinterpret_borrow<py::object>(address)[py::int_(0)]).cast<std::string>();
    const int fd = request.attr("detach")().cast<int>();
    auto* pc = new PyConnection;
    pc->client_address = py::reinterpret_borrow<py::object>(address).release().ptr();
    pc->family = family;
    if (!st->gate->admit(fd, client, pc)) release_connection(pc);
  });
  qz7::py::method(
      cls, "serve_forever",
      [base, st](py::handle self, py::handle poll_interval) {
        st->looped = true;
        base.attr("serve_forever")(self, poll_interval);
      },
      py::arg("poll_interval") = 0.5);
  const bool report = options.report_errors;
  qz7::py::method(cls, "handle_error", [base, report](py::handle self, py::handle request, py::handle address) {
    if (report && !client_gone()) base.attr("handle_error")(self, request, address);
  });

  py::object server = cls(py::make_tuple(host, port), handler_cls);
  server.attr("_frame_state") = py::capsule(new std::shared_ptr<ServerState>(st), [](void* p) {
    delete static_cast<std::shared_ptr<ServerState>*>(p);
  });
  server.attr("_frame_threads") = py::list();
  server.attr("_frame_reader") = reader_class(options, st->gate);
  server.attr("_frame_writer") = writer_class(options, st->gate);
  hook_exit();
  live_servers().attr("add")(server);
  return server;
}

void tune_allocator_for_service() {
  // Requests allocate and free whole objects and bodies, from many threads. With the
  // allocator's default, every large block freed raises the size from which blocks
  // are mapped on their own, so that later ones of up to 32 MiB are carved from the
  // threads' arenas, where the holes they leave keep the memory of the busiest moment
  // long after the load (a gigabyte and more). A fixed bound keeps blocks of 1 MiB and
  // more mapped on their own: each goes back to the system when it is freed. A bound
  // the user gave the allocator stays.
  map_large_blocks_on_their_own(size_t{1} << 20);
  // Under an address-space limit what the process maps counts, touched or not: the
  // threads share a few arenas instead of reserving 64 MiB each, and reserve stacks of
  // what they use rather than 8 MiB each.
  if (address_space_limited()) {
    limit_allocator_arenas(SERVICE_ARENAS);
    limit_thread_stacks(SERVICE_THREAD_STACK);
  }
  trim_when_quiet = true;
}

py::object serve_in_background(py::handle server) {
  // The loop looks for a stop request this often: stop() waits at most that long.
  constexpr double POLL_SECONDS = 0.05;
  // Both threads start before the server is said to serve: one the system refuses (an
  // address-space limit too low for its stack) is an error of the start, never a
  // server that takes connections and answers none.
  std::shared_ptr<ServerState> st = state_of(server);
  py::object thread;
  try {
    start_gate_thread(server, *st);
    thread = py::module_::import("threading").attr("Thread")(
        "target"_a = server.attr("serve_forever"), "kwargs"_a = py::dict("poll_interval"_a = POLL_SECONDS),
        "daemon"_a = true);
    thread.attr("start")();
  } catch (...) {
    // Nothing serves: the socket closes, and stopping the server does nothing more.
    quietly([&] { server.attr("server_close")(); });
    st->stopped = true;
    st->gate->stop();
    throw;
  }
  // Waited for at interpreter exit, as the server's other threads are.
  server.attr("_frame_threads").attr("append")(thread);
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

void stop_at_exit(py::handle service) {
  hook_exit();
  live_services().attr("add")(service);
}

ServingHold::ServingHold() {
  py::module_ threading = py::module_::import("threading");
  main_thread_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
  if (main_thread_) return;
  hook_exit();
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.m);
  // Past the interpreter's exit hooks, a thread that lets go of the interpreter's lock
  // does not get it back: nothing is started then.
  if (h.ending) throw std::runtime_error("the program is ending: the service is not started");
  ++h.held;
}

ServingHold::~ServingHold() {
  if (main_thread_) return;
  Holds& h = holds();
  {
    std::lock_guard<std::mutex> lock(h.m);
    --h.held;
  }
  h.cv.notify_all();
}

bool ServingHold::wait() {
  if (main_thread_) {
    // A sleep sees only an interrupt that comes while it sleeps: one that came before it
    // (no Python code ran to take it) is taken before each sleep, and the sleeps are short
    // so that one between the two is not lost.
    try {
      py::object sleep = py::module_::import("time").attr("sleep");
      while (true) {
        qz7::py::check_signals();
        sleep(1);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
      return true;
    }
  }
  Holds& h = holds();
  without_gil([&]() noexcept {
    std::unique_lock<std::mutex> lock(h.m);
    h.cv.wait(lock, [&] { return h.ending; });
    return true;
  });
  return false;
}

void stop_server(py::handle server) {
  std::shared_ptr<ServerState> st = state_of(server);
  if (st->stopped) return;
  server.attr("shutdown")();
  server.attr("server_close")();
  st->stopped = true;
  st->gate->stop();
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

namespace {

// The status line and header block of a reply with a body of length bytes, as
// write_reply describes it; marks the connection to close after it when close is set.
std::string reply_head(py::handle handler, int code, uint64_t length, std::string_view ctype, const Headers& headers,
                       bool close) {
  if (close) handler.attr("close_connection") = true;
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
  return out;
}

bool head_request(py::handle handler) { return py::str(handler.attr("command")).equal(py::str("HEAD")); }

// A request of HTTP/0.9 gets no status line and no headers, as the framework does it.
bool http09(py::handle handler) { return py::str(handler.attr("request_version")).equal(py::str("HTTP/0.9")); }

}  // namespace

void write_reply(py::handle handler, int code, py::handle body, std::string_view ctype, const Headers& headers,
                 bool include_body, bool close) {
  const Py_ssize_t length = PyObject_Length(body.ptr());
  if (length < 0) throw py::error_already_set();
  const bool send_body = include_body && length > 0 && !head_request(handler);
  py::object write = handler.attr("wfile").attr("write");
  if (http09(handler)) {
    if (close) handler.attr("close_connection") = true;
    if (send_body) write(body);
    return;
  }
  const std::string out = reply_head(handler, code, static_cast<uint64_t>(length), ctype, headers, close);
  // Up to this size the body goes out in the header block's write.
  constexpr Py_ssize_t ONE_WRITE = 16 * 1024;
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

namespace {

// Reads and drops n bytes of the pipe fd; one that ends first ends the reply.
void skip_bytes(int fd, uint64_t n) {
  char buf[65536];
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (got == 0) throw std::runtime_error("the file of the reply ended early");
    n -= static_cast<uint64_t>(got);
  }
}

}  // namespace

void write_reply_pieces(py::handle handler, int code, uint64_t length, std::string_view ctype, const Headers& headers,
                        bool include_body, bool close, const PieceReader& read) {
  const bool send_body = include_body && length > 0 && !head_request(handler);
  const std::string head = http09(handler) ? std::string() : reply_head(handler, code, length, ctype, headers, close);
  if (http09(handler) && close) handler.attr("close_connection") = true;
  std::shared_ptr<Connection> c = connection_of(handler.attr("wfile"));
  if (!c) throw py::value_error("I/O operation on closed file.");
  const std::shared_ptr<ServerState> st = state_of(handler.attr("server"));
  const GateLimits& limits = st->gate->limits();
  on_connection([&] {
    // One piece at a time, each sent as the client takes it.
    constexpr size_t PIECE = 256 * 1024;
    std::string piece = head;
    uint64_t left = send_body ? length : 0;
    while (true) {
      const size_t room = PIECE > piece.size() ? PIECE - piece.size() : 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room, left));
      if (want > 0) {
        const size_t had = piece.size();
        piece.resize(had + want);
        const size_t got = read(piece.data() + had, want);
        // The reply promised length bytes: a body that ends early ends the connection.
        if (got == 0) throw std::runtime_error("the body of the reply ended early");
        piece.resize(had + got);
        left -= got;
      }
      if (piece.empty()) break;
      c->write(piece, limits);
      piece.clear();
    }
    return 0;
  });
}

namespace {

// The reader of length bytes of fd from offset on. A pipe is read in order: what comes
// before offset is read and dropped.
PieceReader file_reader(int fd, uint64_t offset) {
  struct stat st {};
  const bool in_order = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  return [fd, offset, in_order, skipped = false, at = offset](char* into, size_t n) mutable -> size_t {
    if (in_order && !skipped) {
      skip_bytes(fd, offset);
      skipped = true;
    }
    while (true) {
      const ssize_t got = in_order ? ::read(fd, into, n) : ::pread(fd, into, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
      at += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  };
}

}  // namespace

void write_reply_file(py::handle handler, int code, int fd, uint64_t offset, uint64_t length, std::string_view ctype,
                      const Headers& headers, bool include_body, bool close) {
  write_reply_pieces(handler, code, length, ctype, headers, include_body, close, file_reader(fd, offset));
}

void write_body_file(py::handle handler, int fd, uint64_t offset, uint64_t length) {
  std::shared_ptr<Connection> c = connection_of(handler.attr("wfile"));
  if (!c) throw py::value_error("I/O operation on closed file.");
  const std::shared_ptr<ServerState> st = state_of(handler.attr("server"));
  const GateLimits& limits = st->gate->limits();
  PieceReader read = file_reader(fd, offset);
  on_connection([&] {
    constexpr size_t PIECE = 256 * 1024;
    std::string piece;
    for (uint64_t left = length; left > 0;) {
      piece.resize(static_cast<size_t>(std::min<uint64_t>(PIECE, left)));
      const size_t got = read(piece.data(), piece.size());
      // The head promised length bytes: a body that ends early ends the connection.
      if (got == 0) throw std::runtime_error("the body of the reply ended early");
      piece.resize(got);
      left -= got;
      c->write(piece, limits);
    }
    return 0;
  });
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

ChunkedBody read_chunked_body(py::handle handler, uint64_t cap) {
  py::object rfile = handler.attr("rfile");
  ChunkedBody body;
  const auto failed = [&](ChunkedBody::Fault fault) {
    body.fault = fault;
    body.data.clear();
    return std::move(body);
  };
  while (true) {
    const std::string line = py::bytes(rfile.attr("readline")(4098));
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n")
      return failed(line.find('\n') == std::string::npos && line.size() < 2 ? ChunkedBody::incomplete
                                                                            : ChunkedBody::malformed);
    const auto size = chunk_size_line(std::string_view(line).substr(0, line.size() - 2));
    if (!size) return failed(ChunkedBody::malformed);
    if (*size > cap - std::min<uint64_t>(cap, body.data.size())) return failed(ChunkedBody::too_large);
    if (*size == 0) break;
    py::bytes data = rfile.attr("read")(*size);
    py::bytes crlf = rfile.attr("read")(2);
    if (static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr())) < *size || std::string_view(crlf) != "\r\n")
      return failed(ChunkedBody::incomplete);
    body.data.append(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
  }
  for (int n = 0;; ++n) {
    const std::string line = py::bytes(rfile.attr("readline")(8192));
    if (line == "\r\n" || line == "\n") break;
    if (line.empty() || line.back() != '\n' || n >= 100) return failed(ChunkedBody::incomplete);
  }
  return body;
}

}  // namespace qz7::http
