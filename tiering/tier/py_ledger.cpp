// The ledger object at the bucket root: one line per tiered object, each chained to
// the one before it by a SHA-256 over the previous chain value and the record.
#include <initializer_list>
#include <string>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "py_tier.h"
#include "tiering/archiver/ledger_file.h"

namespace qz7::py::tier {
namespace {

using namespace pybind11::literals;

// Whether the service's error answer carries one of codes.
bool error_code_in(const py::error_already_set& e, std::initializer_list<const char*> codes) {
  if (!e.matches(PyExc_Exception)) return false;
  py::object response = py::getattr(e.value(), "response", py::none());
  if (!PyDict_Check(response.ptr())) return false;
  py::object error = response.attr("get")("Error", py::dict());
  if (!PyDict_Check(error.ptr())) return false;
  py::object code = error.attr("get")("Code");
  for (const char* c : codes)
    if (equals(code, py::str(c))) return true;
  return false;
}

// The service's answer that the object does not exist (and nothing else).
bool missing_object(const py::error_already_set& e) { return error_code_in(e, {"NoSuchKey", "404"}); }

[[noreturn]] void too_large() {
  throw py::value_error(std::string("ledger object ") + kLedgerKey + " is larger than 64 MiB; it is left as it is");
}

std::string utf8_of(py::handle s) { return py::str(s).attr("encode")("utf-8").cast<std::string>(); }

}  // namespace

namespace {

// The service's answer that the condition of a write did not hold: the object changed
// since it was read (or one was made where none was).
bool condition_failed(const py::error_already_set& e) {
  return error_code_in(e, {"PreconditionFailed", "412", "ConditionalRequestConflict", "409"});
}

// The service's answer that it does not take conditional writes.
bool conditions_refused(const py::error_already_set& e) { return error_code_in(e, {"NotImplemented", "501"}); }

// The ledger object as read: its lines with text, its last chain value, and its ETag
// (None when there is no ledger object).
struct LedgerObject {
  py::list lines;
  py::object prev = py::str("");
  py::object etag = py::none();
};

LedgerObject read_object(py::handle s3, py::handle bucket) {
  LedgerObject out;
  py::object got;
  try {
    got = s3.attr("get_object")("Bucket"_a = bucket, "Key"_a = kLedgerKey);
  } catch (py::error_already_set& e) {
    if (!missing_object(e)) throw;
    return out;
  }
  py::object length = got.attr("get")("ContentLength");
  if (!length.is_none() && length.cast<long long>() > kLedgerCap) too_large();
  py::bytes body = got["Body"].attr("read")(kLedgerCap + 1);
  if (static_cast<long long>(PyBytes_GET_SIZE(body.ptr())) > kLedgerCap) too_large();
  // Not UTF-8, a last line that is not JSON or has no chain: the error ends the pass
  // before any object is touched, and the stored lines are never rewritten.
  py::object text = body.attr("decode")("utf-8");
  for (py::handle piece : text.attr("split")("\n"))
    if (truthy(piece.attr("strip")())) out.lines.append(piece);
  if (!out.lines.empty()) {
    out.prev = py::module_::import("json").attr("loads")(out.lines[out.lines.size() - 1])["chain"];
    if (!PyUnicode_Check(out.prev.ptr())) throw py::type_error("the ledger's last chain value is not a text");
  }
  out.etag = got.attr("get")("ETag");
  return out;
}

// The ledger's text with the records of batch chained after its last line.
py::bytes with_records(const LedgerObject& current, const py::list& batch) {
  py::list lines(current.lines);
  std::string prev = utf8_of(current.prev);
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
  return concat({text, py::str("\n")}).attr("encode")("utf-8");
}

// The archive keys the lines name. A line that is not a JSON object with a text
// "qz7_key" names none: lines other than the last are kept as they are, whatever they hold.
py::set archives_in(const py::list& lines) {
  py::set out;
  py::object loads = py::module_::import("json").attr("loads");
  for (py::handle line : lines) {
    py::object rec;
    try {
      rec = loads(line);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      continue;
    }
    if (!PyDict_Check(rec.ptr())) continue;
    py::object qkey = rec.attr("get")("qz7_key");
    if (PyUnicode_Check(qkey.ptr())) out.add(qkey);
  }
  return out;
}

// The ledger with batch appended, as one write; with only_unrecorded the records whose
// archive the ledger holds when it is read for the write are left out. The number of
// records written.
size_t append_records(py::handle s3, py::handle bucket, const py::list& batch, bool only_unrecorded) {
  if (batch.empty()) return 0;
  // Another agent on the bucket may write the ledger between this read and this write:
  // the write holds only while the ledger is the version read (If-Match its ETag, or
  // If-None-Match "*" where there was none), else the ledger is read again and the
  // records chained after its new last line. A service that takes no conditional
  // writes, or a client that cannot send them (boto3 before 1.35), makes the plain one.
  constexpr int kAttempts = 100;
  bool conditional = true;
  const bool if_none_match = client_takes(s3, "PutObject", "IfNoneMatch");
  const bool if_match = client_takes(s3, "PutObject", "IfMatch");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    LedgerObject current = read_object(s3, bucket);
    py::list todo = batch;
    if (only_unrecorded) {
      const py::set recorded = archives_in(current.lines);
      todo = py::list();
      for (py::handle rec : batch)
        if (!recorded.contains(rec.attr("get")("qz7_key"))) todo.append(rec);
      if (todo.empty()) return 0;
    }
    py::bytes body = with_records(current, todo);
    py::dict put;
    put["Bucket"] = bucket;
    put["Key"] = kLedgerKey;
    put["Body"] = body;
    if (conditional && current.etag.is_none() && if_none_match) put["IfNoneMatch"] = "*";
    if (conditional && !current.etag.is_none() && if_match) put["IfMatch"] = current.etag;
    try {
      s3.attr("put_object")(**put);
      return todo.size();
    } catch (py::error_already_set& e) {
      if (conditional && conditions_refused(e)) {
        conditional = false;
        continue;
      }
      if (!condition_failed(e)) throw;
    }
  }
  throw py::value_error(std::string("ledger object ") + kLedgerKey + " changed at each of " +
                        std::to_string(kAttempts) + " writes; the records were not added");
}

}  // namespace

py::tuple read_ledger(py::handle s3, py::handle bucket) {
  LedgerObject current = read_object(s3, bucket);
  return py::make_tuple(current.lines, current.prev);
}

py::set recorded_archives(py::handle s3, py::handle bucket) { return archives_in(read_object(s3, bucket).lines); }

void append_ledger(py::handle s3, py::handle bucket, py::handle recs) {
  append_records(s3, bucket, py::list(py::reinterpret_borrow<py::object>(recs)), false);
}

size_t append_unrecorded(py::handle s3, py::handle bucket, const py::list& recs) {
  return append_records(s3, bucket, recs, true);
}

}  // namespace qz7::py::tier
