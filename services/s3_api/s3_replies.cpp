/*
 * Turns the outcomes of an S3 request into HTTP replies. The helpers build their XML document and
 * end in the reply overload that takes a Python object, which hands everything to
 * http::write_reply. That overload reads the handler's _close_after at the moment of writing, so
 * set_close has to run before the reply it is meant to affect.
 */
#include "services/s3_api/s3_replies.h"

#include "framework/pybridge/buffer.h"
#include "services/s3_api/s3_documents.h"

namespace qz7::s3::py {

bool Replies::close_after() const {
  // A failed lookup of whatever kind counts as false; the pending Python error is cleared because
  // later interpreter calls must not start with one set.
  PyObject* v = PyObject_GetAttrString(self.ptr(), "_close_after");
  if (!v) {
    PyErr_Clear();
    return false;
  }
  // Identity with True, not truthiness: an attribute of 1 reads as false. set_close stores a real
  // bool, which passes this test.
  const bool on = v == Py_True;
  Py_DECREF(v);
  return on;
}

void Replies::set_close(bool on) const { self.attr("_close_after") = py::bool_(on); }

void Replies::reply(int code, py::handle body, std::string_view ctype, const http::Headers& headers,
                    bool include_body) const {
  http::write_reply(self, code, body, ctype, headers, include_body, close_after());
}

bool Replies::answered_bucket_list(std::string_view method, std::string_view bucket, std::string_view own_bucket,
                                   int64_t created_seconds, bool include_body) const {
  // False means nothing was written, so the caller still owes the client a reply.
  if (!bucket.empty() || (method != "GET" && method != "HEAD")) return false;
  reply(200, list_buckets_xml(own_bucket, created_seconds), "application/xml", {}, include_body);
  return true;
}

void Replies::reply(int code, const std::string& body, std::string_view ctype, const http::Headers& headers,
                    bool include_body) const {
  reply(code, qz7::py::to_bytes(body), ctype, headers, include_body);
}

void Replies::error(int code, std::string_view s3_code, std::string_view message, bool include_body) const {
  reply(code, xml_error(s3_code, message), "application/xml", {}, include_body);
}

void Replies::denied(std::string_view reason, bool include_body) const {
  error(403, "AccessDenied", reason, include_body);
}

void Replies::internal_error(bool include_body) const { error(500, "InternalError", "internal error", include_body); }

std::string slow_down_document() {
  return xml_error("SlowDown", "not enough memory for the request now: ask again shortly");
}

void Replies::slow_down(bool include_body) const {
  reply(503, slow_down_document(), "application/xml", {{"Retry-After", "1"}}, include_body);
}

}  // namespace qz7::s3::py
