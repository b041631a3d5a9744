// The request handler: the guards, the routing, the error guard and the replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/py_desktop.h"
#include "apps/desktop/request_guard.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/text.h"

namespace qz7::desktop::py {

namespace qp = qz7::py;

namespace {

constexpr const char* kJson = "application/json";

bool is_true(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

py::object dict_get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// One complete reply: obj itself when it is bytes, else its JSON text (the json
// module's defaults: ", " and ": ", ASCII with \u escapes). With close, the reply
// says so and the connection ends after it (the request's body, if any, was left
// unread).
void send(py::handle self, int code, py::handle obj, py::handle ctype, bool close) {
  py::bytes body;
  if (PyBytes_Check(obj.ptr())) {
    body = py::reinterpret_borrow<py::bytes>(obj);
  } else {
    py::str text = py::module_::import("json").attr("dumps")(obj);
    body = py::reinterpret_steal<py::bytes>(PyUnicode_AsUTF8String(text.ptr()));
    if (!body) throw py::error_already_set();
  }
  self.attr("send_response")(code);
  self.attr("send_header")("Content-Type", ctype);
  self.attr("send_header")("Content-Length", std::to_string(PyBytes_GET_SIZE(body.ptr())));
  if (close) self.attr("send_header")("Connection", "close");
  self.attr("end_headers")();
  self.attr("wfile").attr("write")(body);
}

void send_error(py::handle self, int code, py::handle message, bool close = false) {
  py::dict obj;
  obj["error"] = message;
  send(self, code, obj, py::str(kJson), close);
}

void send_error(py::handle self, int code, const char* message, bool close = false) {
  send_error(self, code, py::str(message), close);
}

// Sends an endpoint result (status code, object).
void send_result(py::handle self, py::handle result, bool close) {
  py::tuple pair = py::reinterpret_borrow<py::object>(result);
  send(self, pair[0].cast<int>(), pair[1], py::str(kJson), close);
}

// The text of an error for a reply: its message, never its type's name. A file
// system error says what the system could not do, without the errno and the file's
// path (a temporary path of the server's, as often as not); the file-not-found error
// of a path the user gave carries that path alone and keeps it.
py::str reply_text(py::handle error) {
  py::module_ url_errors = py::module_::import("urllib.error");
  if (py::isinstance(error, url_errors.attr("URLError")) && !py::isinstance(error, url_errors.attr("HTTPError"))) {
    // A server that could not be reached: why, without the URL (it may carry
    // credentials).
    py::object reason = error.attr("reason");
    if (py::hasattr(reason, "strerror") && !reason.attr("strerror").is_none()) reason = reason.attr("strerror");
    return py::str("the server could not be reached: ") + py::str(reason);
  }
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError)) {
    py::object reason = error.attr("strerror");
    if (!reason.is_none()) return py::str("a file could not be read or written: ") + py::str(reason);
  }
  py::str text(error);
  if (py::len(text) == 0 && PyErr_GivenExceptionMatches(error.ptr(), PyExc_MemoryError))
    return py::str("not enough memory for this request");
  return text;
}

// The error guard: NotQueryable and FileNotFoundError become 404, any other error
// 400, each with the error's text (reply_text). Only errors are answered: an exit
// request (SystemExit) or an interrupt passes on.
template <class Work>
void guarded(py::handle self, bool close, Work&& work) {
  try {
    work();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object error = e.value();
    py::object not_queryable = py::module_::import("qz7reader").attr("NotQueryable");
    const bool missing = e.matches(not_queryable) || e.matches(PyExc_FileNotFoundError);
    send_error(self, missing ? 404 : 400, reply_text(error), close);
  }
}

bool no_auth(py::handle cfg) { return is_true(dict_get(cfg, "dev")) && !is_true(dict_get(cfg, "key")); }

bool host_ok(py::handle self) { return host_is_loopback(header_bytes(self.attr("headers"), "Host").value_or("")); }

// The request comes from the desktop's own page (or straight from the user): any
// Origin header names this server, any Sec-Fetch-Site header says so.
bool from_own_page(py::handle self) {
  py::handle headers = self.attr("headers");
  const int port = self.attr("server").attr("server_address")[py::int_(1)].cast<int>();
  if (auto origin = header_bytes(headers, "Origin"); origin && !origin_is_own(*origin, port)) return false;
  if (auto site = header_bytes(headers, "Sec-Fetch-Site"); site && !fetch_site_allowed(*site)) return false;
  return true;
}

// The request target's bytes (the HTTP layer reads the request line as Latin-1).
std::string target_bytes(py::handle self) {
  return std::string(qp::latin1_view(self.attr("path")));
}

// {name: first value} of a query string, as urllib.parse.parse_qs reads it (pairs
// with an empty value dropped), in the order of first appearance.
py::dict query_params(std::string_view query) {
  py::dict parsed = py::module_::import("urllib.parse").attr("parse_qs")(qp::latin1_str(query));
  py::dict params;
  for (auto kv : parsed) params[kv.first] = py::reinterpret_borrow<py::list>(kv.second)[0];
  return params;
}

void do_get(py::handle self) {
  if (!host_ok(self)) return send_error(self, 403, "bad Host header");
  const std::string target = target_bytes(self);
  const Target t = split_target(target);
  py::module_ desktop = desktop_module();
  if (t.path == "/") {
    py::str page = desktop.attr("PAGE");
    return send(self, 200, page.attr("encode")("utf-8"), py::str("text/html; charset=utf-8"), false);
  }
  if (t.path == "/api/mode") {
    py::dict mode;
    mode["mode"] = no_auth(desktop.attr("CFG")) ? "dev (no auth, loopback only)" : "key";
    return send(self, 200, mode, py::str(kJson), false);
  }
  if (!from_own_page(self)) return send_error(self, 403, "cross-site request refused");
  if (!key_ok(self.attr("headers"))) return send_error(self, 401, "missing or invalid QZ-7 key");
  if (t.path == "/api/progress") return send(self, 200, desktop.attr("api_progress")(), py::str(kJson), false);
  if (t.path != "/api/schema") return send_error(self, 404, "not found");
  guarded(self, false, [&] { send_result(self, desktop.attr("api_schema")(query_params(t.query)), false); });
}

void do_post(py::handle self) {
  // Every refusal before the body is read ends the connection: the unread body must
  // not be taken for the next request.
  if (!host_ok(self)) return send_error(self, 403, "bad Host header", true);
  if (!from_own_page(self)) return send_error(self, 403, "cross-site request refused", true);
  py::handle headers = self.attr("headers");
  if (!key_ok(headers)) return send_error(self, 401, "missing or invalid QZ-7 key", true);
  py::module_ desktop = desktop_module();
  const int64_t max_upload = qp::clamp_int(desktop.attr("MAX_UPLOAD"));
  py::bytes body("");
  if (const auto coding = header_bytes(headers, "Transfer-Encoding")) {
    // A body in chunked transfer coding is decoded whole, or the request is refused: an
    // endpoint never sees a body that was not read to its end.
    if (header_bytes(headers, "Content-Length"))
      return send_error(self, 400, "both Content-Length and Transfer-Encoding", true);
    if (!is_chunked(*coding)) return send_error(self, 411, "a body needs Content-Length or chunked coding", true);
    if (max_upload < 0) return send_error(self, 413, "too large", true);
    const http::ChunkedBody chunked = http::read_chunked_body(self, static_cast<uint64_t>(max_upload));
    if (chunked.fault == http::ChunkedBody::too_large) return send_error(self, 413, "too large", true);
    if (chunked.fault != http::ChunkedBody::none) return send_error(self, 400, "bad chunked body", true);
    body = qp::to_bytes(chunked.data);
  } else {
    uint64_t n = 0;
    if (auto length = header_bytes(headers, "Content-Length"); length && !length->empty()) {
      const std::optional<uint64_t> parsed = content_length(*length);
      if (!parsed) return send_error(self, 400, "bad Content-Length", true);
      n = *parsed;
    }
    if (max_upload < 0 || n > static_cast<uint64_t>(max_upload)) return send_error(self, 413, "too large", true);
    if (n > 0) body = self.attr("rfile").attr("read")(n);
    if (static_cast<uint64_t>(PyBytes_GET_SIZE(body.ptr())) < n) {
      // The client went away before the whole body arrived: nothing to answer.
      self.attr("close_connection") = true;
      return;
    }
  }
  const std::string target = target_bytes(self);
  const std::string_view path = split_target(target).path;
  const char* endpoint = path == "/api/compress" ? "api_compress"
                         : path == "/api/page"   ? "api_page"
                         : path == "/api/query"  ? "api_query"
                                                 : nullptr;
  if (!endpoint) return send_error(self, 404, "not found");
  guarded(self, false, [&] {
    py::object f = desktop.attr(endpoint);
    send_result(self, path == "/api/query" ? f(body) : f(body, headers), false);
  });
}

}  // namespace

py::module_ desktop_module() { return py::module_::import("qz7_desktop"); }

std::optional<std::string> header_bytes(py::handle headers, const char* name) {
  py::object value = headers.attr("get")(name);
  if (value.is_none()) return std::nullopt;
  py::str text(value);
  PyObject* latin1 = PyUnicode_AsLatin1String(text.ptr());
  if (!latin1) {
    PyErr_Clear();
    return qp::text_of(text);
  }
  py::bytes bytes = py::reinterpret_steal<py::bytes>(latin1);
  return std::string(PyBytes_AS_STRING(latin1), static_cast<size_t>(PyBytes_GET_SIZE(latin1)));
}

bool key_ok(py::handle headers) {
  py::object cfg = desktop_module().attr("CFG");
  if (no_auth(cfg)) return true;
  py::object key = dict_get(cfg, "key");
  if (!is_true(key)) return false;
  // The key's UTF-8 bytes (a key from the command line keeps its undecodable bytes).
  return key_matches(qp::text_of(key), header_bytes(headers, "X-QZ7-Key").value_or(""));
}

void bind_handler(py::module_& m) {
  py::object base = py::module_::import("http.server").attr("BaseHTTPRequestHandler");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "Handler";
  ns["__doc__"] =
      "Request handler of the desktop server: one per connection, HTTP/1.1 with persistent connections. "
      "Every request passes the Host check; the API also the origin and key checks.";
  ns["protocol_version"] = "HTTP/1.1";
  py::object cls = qp::new_class("Handler", py::make_tuple(base), ns);

  qp::method(cls, "_host_ok", [](py::handle self) { return host_ok(self); },
             "True when the Host header names loopback.");
  qp::method(
      cls, "_send",
      [](py::handle self, int code, py::handle obj, py::handle ctype) { send(self, code, obj, ctype, false); },
      py::arg("code"), py::arg("obj"), py::arg("ctype") = kJson,
      "Writes one reply: obj as it is when bytes, else as JSON; with Content-Type and Content-Length.");
  qp::method(cls, "do_GET", [](py::handle self) { do_get(self); }, "Answers a GET request.");
  qp::method(cls, "do_POST", [](py::handle self) { do_post(self); }, "Answers a POST request.");
  qp::method(cls, "log_message", [](py::handle, py::args) {}, "Writes nothing: the server keeps no log.");
  m.attr("Handler") = cls;
}

}  // namespace qz7::desktop::py
