// The replies of a request handler of the S3-compatible services, written through the
// HTTP frame: whole replies, S3 error documents and the common refusals. Whether the
// connection closes after a reply is the handler's _close_after attribute.
//
// Link qz7_s3_api_py. Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "framework/http/http_frame.h"
#include "framework/pybridge/errors.h"

namespace qz7::s3::py {

namespace py = pybind11;

struct Replies {
  py::handle self;  // the request handler (a BaseHTTPRequestHandler of the frame)

  // The handler's _close_after (false when not set).
  bool close_after() const;
  void set_close(bool on) const;

  // One complete reply (http::write_reply), closing the connection after it when
  // close_after() is set.
  void reply(int code, py::handle body, std::string_view ctype = "application/xml", const http::Headers& headers = {},
             bool include_body = true) const;
  void reply(int code, const std::string& body, std::string_view ctype = "application/xml",
             const http::Headers& headers = {}, bool include_body = true) const;
  // An S3 error document.
  void error(int code, std::string_view s3_code, std::string_view message, bool include_body = true) const;
  // 403 AccessDenied with reason as the message.
  void denied(std::string_view reason, bool include_body = true) const;
  // A GET or HEAD of the root (a path naming no bucket) is answered with the list of
  // the one bucket, created at created_seconds. True when this was such a request
  // and it has been answered.
  bool answered_bucket_list(std::string_view method, std::string_view bucket, std::string_view own_bucket,
                            int64_t created_seconds, bool include_body) const;
  // 500 InternalError "internal error".
  void internal_error(bool include_body = true) const;
  // 503 SlowDown with Retry-After: the process could not give the request the memory
  // (or a thread) it needed now; the client asks again.
  void slow_down(bool include_body = true) const;
};

// The document of that 503 SlowDown.
std::string slow_down_document();

// Runs f; an ordinary error (an Exception of the interpreter or a C++ failure) is
// answered through r: by busy() when the process lacked memory, a thread or a
// descriptor for it (qz7::py::is_resource_failure), else 500 "internal error", and the
// connection stays usable. Other BaseExceptions (an exit request, an interrupt) pass:
// the request then ends without a reply. Returns false after such an answer.
template <class F, class Busy>
bool or_internal_error(const Replies& r, bool include_body, F f, Busy busy) {
  bool short_of_memory = false;
  try {
    f();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    short_of_memory = qz7::py::is_resource_failure(e);
  } catch (const std::exception& e) {
    short_of_memory = qz7::py::is_resource_failure(e);
  }
  if (short_of_memory) busy();
  else r.internal_error(include_body);
  return false;
}

// or_internal_error answering 503 SlowDown when the process lacked a resource.
template <class F>
bool or_internal_error(const Replies& r, bool include_body, F f) {
  return or_internal_error(r, include_body, f, [&] { r.slow_down(include_body); });
}

}  // namespace qz7::s3::py
