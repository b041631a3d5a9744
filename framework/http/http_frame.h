// The HTTP frame of the system's HTTP services: the interpreter's HTTP server and
// BaseHTTPRequestHandler, driven from C++, with the connection gate of
// connection_gate.h between the accept loop and the threads that serve requests.
//
// What every service gets from it: HTTP/1.1 keep-alive (or HTTP/1.0), TCP_NODELAY on
// each connection (small replies otherwise wait ~40 ms for delayed ACKs), a listen
// backlog of 128, request heads read by the gate (a slow or silent client holds no
// thread; heads and idle connections have deadlines, a body or reply that stops moving
// ends, connections and requests are capped in all, per client address and per address
// prefix, a request gives way when another needs its worker, and a head that waits for
// a worker the room of the address space does not take is answered 503 with
// Retry-After within QZ7_HTTP_ROOM_WAIT seconds), at most 256 requests
// served at once on a pool of daemon threads (the limits settable through the
// environment: apply_environment), IPv6 for a host written with ":", no access log, one
// reply writer (replies go out as the client takes them; a large one from an open file,
// piece by piece). The handler object of a connection serves its requests one after the
// other. A body that stops coming, or whose request gives way, ends its request with
// 408; any other error that escapes a request
// ends its connection, and is reported on standard error unless the client went away
// or fell silent (or the service asks for no reports).
//
// Process-wide settings are no part of a server: only the start script of a service
// program calls tune_allocator_for_service (the module's _tune_allocator).
//
// Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/http/connection_gate.h"

namespace qz7::http {

namespace py = pybind11;

struct FrameOptions {
  std::string module;                   // __module__ of the classes made
  std::string protocol = "HTTP/1.1";    // "HTTP/1.0": one request per connection
  GateLimits limits;                    // deadlines, and bounds on connections and requests
  int backlog = 128;                    // listen queue
  bool report_errors = true;            // errors escaping a request go to standard error
};

// A request handler class derived from http.server.BaseHTTPRequestHandler with the
// frame's settings and a silenced log_message, plus attrs (methods bound to the class
// are added after it exists: qz7::py::method of framework/pybridge/class_builder.h).
py::object handler_class(const char* name, const char* doc, py::dict attrs, const FrameOptions& options);

// Sets limits from the environment variables QZ7_HTTP_<FIELD> (the field's name in
// upper case, for example QZ7_HTTP_MAX_WORKERS_PER_ADDRESS or QZ7_HTTP_GIVE_WAY_AFTER);
// a variable that is set and empty is ignored. Throws std::invalid_argument naming the
// variable when a value is no number, or a count is not a whole number from 1 on.
void apply_environment(GateLimits& limits);

// Binds a server for handler_cls (any subclass of BaseHTTPRequestHandler) on (host,
// port), with options.limits as the environment sets them (apply_environment); errors
// of the bind propagate. A callable the service sets as the server's attribute
// _frame_when_quiet is called (with the GIL, on the gate's thread, its errors
// ignored) each time the server has served requests and then none for a second. Its accept loop (serve_forever) hands each
// connection to the gate. With fewer descriptors allowed to the process than the
// limits need, max_open and the bounds per address and per prefix are lowered to fit.
py::object bind_server(py::handle host, py::handle port, py::handle handler_cls, const FrameOptions& options);

// For the start scripts of the service programs only (the module's _tune_allocator),
// never a module import, a module's main() or a server object a user's program
// starts: blocks of 1 MiB and more are mapped on their own, so that each goes back to
// the system when freed (left as the user set it through MALLOC_MMAP_THRESHOLD_ or the
// glibc.malloc.mmap_threshold tunable), under an address-space limit the threads share
// two of the allocator's arenas and reserve stacks of 2 MiB (limit_allocator_arenas,
// limit_thread_stacks), and every server of the process trims the heap once no request
// has been served for a second.
void tune_allocator_for_service();

// Runs the server's accept loop on a new daemon thread and returns the thread; the
// loop notices a stop within 50 ms. The gate's thread starts first; when either
// thread cannot start, the server is closed (stop_server does nothing more) and the
// error propagates.
py::object serve_in_background(py::handle server);

// Sets limits from the environment variables QZ7_HTTP_<FIELD> (the field's name in
// upper case, for example QZ7_HTTP_MAX_WORKERS_PER_ADDRESS or QZ7_HTTP_GIVE_WAY_AFTER);
// a variable that is set and empty is ignored. Throws std::invalid_argument naming the
// variable when a value is no number, or a count is not a whole number from 1 on.
void apply_environment(GateLimits& limits);

// Binds a server for handler_cls on service.host and service.port and runs its accept
// loop in the background, recording on service (py::object members httpd, port,
// thread) the server, the port it is bound to and the loop's thread.
template <class Service>
void start_service(Service& service, py::handle handler_cls, const FrameOptions& options) {
  py::object httpd = bind_server(service.host, service.port, handler_cls, options);
  service.httpd = httpd;
  service.port = httpd.attr("server_address")[py::int_(1)];
  service.thread = serve_in_background(httpd);
}

// The flag of the gate of the server whose request handler is serving, raised while a
// request head waits for a worker that the bounds on workers or the room keep from it
// (Gate::workers_wanted); it keeps the gate alive. Null for a handler of no server of
// this frame.
std::shared_ptr<const std::atomic<bool>> workers_wanted(py::handle handler);

// True for a host (a str) that names this machine's loopback: "127.0.0.1", "localhost"
// or "::1".
bool loopback_host(py::handle host);

// "http://host:port" of a service, an IPv6 host (one with ":") in brackets.
py::str base_url(py::handle host, py::handle port);

// Ends the accept loop, waits for it, and closes the listening socket. Requests under
// way finish on their threads; connections waiting for a request close. (At
// interpreter exit every server still running is stopped this way, the reading side
// of the connections still served ends, and the threads get up to 5 s to end.)
void stop_server(py::handle server);

// The interpreter ends a thread that takes its lock once it has begun to finalize by
// unwinding the thread's stack, which the library's frames do not survive (a crash, or
// an abort). So when a program ends while a service of the library runs on one of its
// threads, the interpreter's exit (its atexit hooks, which run before it finalizes)
// first stops what runs, and waits for it: the holds below, then the services that
// stop_at_exit names, then every server's accept loop and threads.

// Registers service (an object with a stop() method, held weakly) to be stopped at
// interpreter exit if it is still alive then: for a service whose stop() ends threads
// of its own beside its server's.
void stop_at_exit(py::handle service);

// The thread of a service program's main() while its service serves. Make it before
// the service starts and before the objects that the thread holds (so that it is the
// last of them to go): an interpreter that ends meanwhile waits for its end.
class ServingHold {
 public:
  ServingHold();
  ~ServingHold();
  ServingHold(const ServingHold&) = delete;
  ServingHold& operator=(const ServingHold&) = delete;

  // On the interpreter's main thread: until an interrupt (Ctrl-C), which arrives at
  // once (the thread sleeps in the interpreter), and then true. On any other thread (a
  // user's program serving on one of its threads): until the interpreter begins to
  // end, and then false: the caller stops its service and returns, and the
  // interpreter's exit waits for that (up to 5 s).
  bool wait();

 private:
  bool main_thread_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of an iterable of (name, value) pairs of str (each pair any sequence).
Headers headers_of(py::handle pairs);

// Writes one complete reply on handler: the status line with the code's standard
// reason phrase, Server and Date as the framework writes them, "Content-Type",
// "Content-Length" (len(body), also when the body is left out), the headers in order,
// "Connection: close" when close is set (the connection then closes after the reply),
// and the body unless include_body is false, the body is empty or the request is a
// HEAD. body is any bytes-like object, never copied when large: a small reply goes out
// in one write, a large one as its header block and then the body itself.
void write_reply(py::handle handler, int code, py::handle body, std::string_view ctype, const Headers& headers,
                 bool include_body, bool close);

// The same reply with a body of length bytes of the open file fd from offset on (the
// descriptor stays the caller's): read and sent one piece at a time as the client
// takes them, never held whole. A file that ends early ends the connection. fd may
// be a pipe: it is then read in order, its first offset bytes dropped.
void write_reply_file(py::handle handler, int code, int fd, uint64_t offset, uint64_t length, std::string_view ctype,
                      const Headers& headers, bool include_body, bool close);

// The body alone of a reply whose head the handler already sent (send_response,
// send_header, end_headers): length bytes of the open file fd from offset on, read and
// sent one piece at a time as the client takes them, never held whole (the descriptor
// stays the caller's). A file that ends early ends the connection.
void write_body_file(py::handle handler, int fd, uint64_t offset, uint64_t length);

// Fills into with up to n (> 0) bytes of a reply's body, the next in order, and answers
// how many; 0 when the body ended. Called without the GIL.
using PieceReader = std::function<size_t(char* into, size_t n)>;
// The same reply with a body of length bytes that read gives, one piece at a time as the
// client takes them. A body that ends early ends the connection.
void write_reply_pieces(py::handle handler, int code, uint64_t length, std::string_view ctype, const Headers& headers,
                        bool include_body, bool close, const PieceReader& read);

// The header lines of the request handler is answering, as received (Latin-1 text:
// one character a byte), in order, read in one pass.
struct RequestHead {
  std::vector<std::pair<std::string, std::string>> lines;  // (name as sent, value)

  // The values of the lines whose name equals lower_name without regard to case.
  std::vector<std::string_view> values(std::string_view lower_name) const;
  // The first such value, if any.
  std::optional<std::string_view> first(std::string_view lower_name) const;
};
RequestHead read_head(py::handle handler);

// The interpreter's int() of Latin-1 text: white space around it, an optional sign,
// decimal digits with single underscores between them; saturated at the 64-bit
// limits. nullopt for anything else (the empty text included).
std::optional<int64_t> parse_int(std::string_view latin1);

// What a request says about its body.
struct DeclaredBody {
  enum Kind {
    absent,       // no Content-Length (or an empty one) and no Transfer-Encoding
    sized,        // Content-Length: length bytes (may be negative or 0)
    chunked,      // a Transfer-Encoding header, whatever its value
    conflicting,  // several Content-Length lines with different values
    malformed,    // a Content-Length that is no integer
  } kind = absent;
  long long length = 0;  // saturated at the 64-bit limits
};

// The body declaration of a request. A Content-Length is a decimal integer with an
// optional sign and white space around it (parse_int).
DeclaredBody declared_body(const RequestHead& head);
// The same for the request handler is answering (its head read through read_head).
DeclaredBody declared_body(py::handle handler);

// A body in chunked transfer coding as read from handler's rfile: size lines of at
// most 4096 bytes, each chunk's data and line end, then up to 100 trailer lines up to
// an empty one. data holds the chunks' data when fault is none.
struct ChunkedBody {
  enum Fault {
    none,
    incomplete,  // the body ends early, or a chunk's data lacks its line end
    malformed,   // a size line that is none
    too_large,   // the data would pass the cap
  } fault = none;
  std::string data;
};
ChunkedBody read_chunked_body(py::handle handler, uint64_t cap);

}  // namespace qz7::http
