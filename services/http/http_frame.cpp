#include "services/http/http_frame.h"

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

py::object bind_server(py::handle host, py::handle port, py::handle handler_cls, const FrameOptions& options) {
  py::object base = py::module_::import("http.server").attr("ThreadingHTTPServer");
  py::dict ns;
  ns["__module__"] = options.module;
  ns["request_queue_size"] = options.backlog;
  if (PyUnicode_Check(host.ptr()) && PySequence_Contains(host.ptr(), py::str(":").ptr()) == 1)
    ns["address_family"] = py::module_::import("socket").attr("AF_INET6");
  py::object cls = make_class("Server", base, ns);

  // At most max_connections threads serve at once: a connection beyond them is closed
  // as it is accepted (the accept loop never waits, so stop() is never held up).
  add_method(cls, "process_request",
             py::cpp_function(
                 [base](py::handle self, py::handle request, py::handle address) {
                   if (!py::bool_(self.attr("_slots").attr("acquire")("blocking"_a = false))) {
                     self.attr("shutdown_request")(request);
                     return;
                   }
                   try {
                     base.attr("process_request")(self, request, address);
                   } catch (...) {
                     self.attr("_slots").attr("release")();
                     throw;
                   }
                 },
                 py::name("process_request"), py::is_method(cls)));
  add_method(cls, "process_request_thread",
             py::cpp_function(
                 [base](py::handle self, py::handle request, py::handle address) {
                   try {
                     base.attr("process_request_thread")(self, request, address);
                   } catch (...) {
                     self.attr("_slots").attr("release")();
                     throw;
                   }
                   self.attr("_slots").attr("release")();
                 },
                 py::name("process_request_thread"), py::is_method(cls)));
  const bool report = options.report_errors;
  add_method(cls, "handle_error",
             py::cpp_function(
                 [base, report](py::handle self, py::handle request, py::handle address) {
                   if (report && !client_gone()) base.attr("handle_error")(self, request, address);
                 },
                 py::name("handle_error"), py::is_method(cls)));

  py::object server = cls(py::make_tuple(host, port), handler_cls);
  server.attr("_slots") = py::module_::import("threading").attr("BoundedSemaphore")(options.max_connections);
  return server;
}

py::object serve_in_background(py::handle server) {
  py::object thread =
      py::module_::import("threading").attr("Thread")("target"_a = server.attr("serve_forever"), "daemon"_a = true);
  thread.attr("start")();
  return thread;
}

void stop_server(py::handle server) {
  server.attr("shutdown")();
  server.attr("server_close")();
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
