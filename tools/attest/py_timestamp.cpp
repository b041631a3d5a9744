// The RFC 3161 time-stamp request: the request built byte by byte, one POST to the
// authority, the reply saved unchanged and sanity-tested.
#include <string>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "tools/attest/py_attest.h"
#include "tools/attest/timestamp_request.h"

namespace qz7::py::attest {

using namespace pybind11::literals;

namespace {

// The largest reply read; a token is a few kilobytes.
constexpr size_t kMaxReply = 1 << 20;
constexpr int kTimeoutSeconds = 30;

// An opener that follows no redirect (a 3xx answer is an HTTPError) and checks the
// certificates of https authorities against the platform's trust store.
py::object no_redirect_opener() {
  py::module_ request = py::module_::import("urllib.request");
  py::object context = py::module_::import("ssl").attr("create_default_context")();
  py::object opener = request.attr("OpenerDirector")();
  for (py::object handler : {request.attr("ProxyHandler")(), request.attr("UnknownHandler")(),
                             request.attr("HTTPHandler")(), request.attr("HTTPSHandler")("context"_a = context),
                             request.attr("HTTPDefaultErrorHandler")(), request.attr("HTTPErrorProcessor")()})
    opener.attr("add_handler")(handler);
  return opener;
}

// The authority's URL: http or https only, refused before anything is sent.
void check_authority(py::handle url) {
  py::object scheme = py::module_::import("urllib.parse").attr("urlsplit")(url).attr("scheme").attr("lower")();
  if (!scheme.equal(py::str("http")) && !scheme.equal(py::str("https"))) {
    PyErr_SetObject(PyExc_ValueError,
                    py::str("time-stamp authority must be an http or https URL, not {!r}").format(url).ptr());
    throw py::error_already_set();
  }
}

// The reply to one POST of body to url, at most kMaxReply bytes; HTTPError for an answer
// that is not 2xx, ValueError for a longer reply.
std::string post(py::handle url, const std::string& body) {
  py::object req = py::module_::import("urllib.request")
                       .attr("Request")(url, "data"_a = py::bytes(body),
                                        "headers"_a = py::dict("Content-Type"_a = "application/timestamp-query"),
                                        "method"_a = "POST");
  py::object response = no_redirect_opener().attr("open")(req, "timeout"_a = kTimeoutSeconds);
  std::string reply;
  try {
    reply = response.attr("read")(kMaxReply + 1).cast<std::string>();
  } catch (...) {
    response.attr("close")();
    throw;
  }
  response.attr("close")();
  if (reply.size() > kMaxReply) {
    PyErr_SetString(PyExc_ValueError, "time-stamp reply larger than 1 MiB (1048576 bytes); nothing saved");
    throw py::error_already_set();
  }
  return reply;
}

}  // namespace

py::bytes build_tsq(py::handle digest32) {
  const ByteView digest(digest32);
  if (digest.view().size() != 32) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  return to_bytes(qz7::attest::timestamp_request(digest.view()));
}

py::tuple rfc3161_timestamp(py::handle root_hash_hex, py::handle out_path, py::handle tsa) {
  py::object digest = py::module_::import("builtins").attr("bytes").attr("fromhex")(root_hash_hex);
  const py::bytes request = py::module_::import("qz7_attest").attr("_build_tsq")(digest);
  py::object url = tsa.is_none() ? py::module_::import("qz7_attest").attr("TSA_URL") : py::reinterpret_borrow<py::object>(tsa);
  check_authority(url);
  const std::string reply = post(url, request.cast<std::string>());
  const std::string digest_bytes = digest.cast<std::string>();
  const std::string out = fs_path(out_path);
  bool granted = false;
  {
    py::gil_scoped_release nogil;
    granted = qz7::attest::reply_granted(reply, digest_bytes);
    write_file_atomic(out, reply);
  }
  return py::make_tuple(granted, reply.size());
}

}  // namespace qz7::py::attest
