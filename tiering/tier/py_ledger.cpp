// The ledger object at the bucket root: one line per tiered object, each chained to
// the one before it by a SHA-256 over the previous chain value and the record.
#include <string>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "py_tier.h"
#include "tiering/archiver/ledger_file.h"

namespace qz7::py::tier {
namespace {

using namespace pybind11::literals;

// The service's answer that the object does not exist (and nothing else).
bool missing_object(const py::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) return false;
  py::object response = py::getattr(e.value(), "response", py::none());
  if (!PyDict_Check(response.ptr())) return false;
  py::object error = response.attr("get")("Error", py::dict());
  if (!PyDict_Check(error.ptr())) return false;
  py::object code = error.attr("get")("Code");
  return equals(code, py::str("NoSuchKey")) || equals(code, py::str("404"));
}

[[noreturn]] void too_large() {
  throw py::value_error(std::string("ledger object ") + kLedgerKey + " is larger than 64 MiB; it is left as it is");
}

std::string utf8_of(py::handle s) { return py::str(s).attr("encode")("utf-8").cast<std::string>(); }

}  // namespace

py::tuple read_ledger(py::handle s3, py::handle bucket) {
  py::object got;
  try {
    got = s3.attr("get_object")("Bucket"_a = bucket, "Key"_a = kLedgerKey);
  } catch (py::error_already_set& e) {
    if (!missing_object(e)) throw;
    return py::make_tuple(py::list(), py::str(""));
  }
  py::object length = got.attr("get")("ContentLength");
  if (!length.is_none() && length.cast<long long>() > kLedgerCap) too_large();
  py::bytes body = got["Body"].attr("read")(kLedgerCap + 1);
  if (static_cast<long long>(PyBytes_GET_SIZE(body.ptr())) > kLedgerCap) too_large();
  // Not UTF-8, a last line that is not JSON or has no chain: the error ends the pass
  // before any object is touched, and the stored lines are never rewritten.
  py::object text = body.attr("decode")("utf-8");
  py::list lines;
  for (py::handle piece : text.attr("split")("\n"))
    if (truthy(piece.attr("strip")())) lines.append(piece);
  py::object prev = py::str("");
  if (!lines.empty()) {
    prev = py::module_::import("json").attr("loads")(lines[lines.size() - 1])["chain"];
    if (!PyUnicode_Check(prev.ptr())) throw py::type_error("the ledger's last chain value is not a text");
  }
  return py::make_tuple(lines, prev);
}

void append_ledger(py::handle s3, py::handle bucket, py::handle recs) {
  py::list batch(py::reinterpret_borrow<py::object>(recs));
  if (batch.empty()) return;
  py::tuple current = py::module_::import("qz7_tier").attr("_read_ledger")(s3, bucket);
  py::list lines = current[0];
  std::string prev = utf8_of(current[1]);
  py::object dumps = py::module_::import("json").attr("dumps");
  for (py::handle rec : batch) {
    py::dict own;
    for (auto item : py::reinterpret_borrow<py::object>(rec).attr("items")()) {
      auto kv = unpack_exact(item, 2);
      if (!equals(kv[0], py::str("chain"))) own[kv[0]] = kv[1];
    }
    const std::string hashed = utf8_of(dumps(own, "sort_keys"_a = true));
    const std::string chain = archiver::chain_value(prev, hashed);
    own["chain"] = py::str(chain);
    lines.append(dumps(own));
    prev = chain;
  }
  py::str text = py::str("\n").attr("join")(lines);
  py::bytes body = concat({text, py::str("\n")}).attr("encode")("utf-8");
  s3.attr("put_object")("Bucket"_a = bucket, "Key"_a = kLedgerKey, "Body"_a = body);
}

}  // namespace qz7::py::tier
