// One pass over a bucket and the agent's command line: qz7-tool qz7_tier --bucket B
// [--endpoint URL] [--region R] [--prefix P] [--older-than AGE] [--include PATTERNS]
// [--delete-original] [--interval N] [--once] [--dry-run].
#include <cmath>
#include <optional>
#include <string>

#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/memory_text.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "py_tier.h"

namespace qz7::py::tier {
namespace {

using namespace pybind11::literals;

[[noreturn]] void bad_value(const char* what, py::handle text) {
  py::object error = py::module_::import("argparse").attr("ArgumentTypeError");
  PyErr_SetObject(error.ptr(), concat({py::str(what), py::repr(text)}).ptr());
  throw py::error_already_set();
}

// --interval: a whole number of seconds, not negative (the loop sleeps it after every
// pass).
py::object interval_value(py::handle text) {
  py::object n = py::module_::import("builtins").attr("int")(text);
  if (n < py::int_(0)) bad_value("must not be negative: ", text);
  return n;
}

// --endpoint: an http or https URL with a host; anything else would send the
// credentials somewhere unintended.
py::object endpoint_value(py::handle text) {
  py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(text);
  py::object scheme = parts.attr("scheme").attr("lower")();
  if ((!equals(scheme, py::str("http")) && !equals(scheme, py::str("https"))) || !truthy(parts.attr("netloc")))
    bad_value("not an http or https URL: ", text);
  return py::reinterpret_borrow<py::object>(text);
}

py::object build_parser() {
  py::module_ argparse = py::module_::import("argparse");
  py::module_ builtins = py::module_::import("builtins");
  py::object parser = argparse.attr("ArgumentParser")("prog"_a = "qz7-tier",
                                                      "description"_a = "Transparent S3 cold-tiering to QZ-7");
  py::object add = parser.attr("add_argument");
  add("--bucket", "required"_a = true);
  add("--endpoint", "type"_a = py::cpp_function([](py::handle t) { return endpoint_value(t); }, py::name("url")));
  add("--region");
  add("--access-key");
  add("--secret-key");
  add("--prefix", "default"_a = "");
  add("--older-than", "default"_a = "7d", "help"_a = "age threshold, e.g. 7d / 12h / 30m / 0");
  add("--include", "default"_a = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl");
  add("--delete-original", "action"_a = "store_true");
  add("--interval", "type"_a = py::cpp_function([](py::handle t) { return interval_value(t); }, py::name("int")),
      "default"_a = 300, "help"_a = "seconds between scans (loop mode)");
  add("--once", "action"_a = "store_true");
  add("--dry-run", "action"_a = "store_true");
  add("--now", "type"_a = builtins.attr("float"), "default"_a = py::none(), "help"_a = argparse.attr("SUPPRESS"));
  add_memory_budget_option(parser);
  return parser;
}

// The error line of a pass in which objects failed, naming the first one's cause;
// nullopt when none failed.
std::optional<std::string> failure_line(const py::list& results) {
  size_t failed = 0;
  py::object first;
  for (py::handle r : results)
    if (equals(r.attr("get")("action"), py::str("failed")) && failed++ == 0) first = py::reinterpret_borrow<py::object>(r);
  if (failed == 0) return std::nullopt;
  const py::object cause = first.attr("get")("error", py::str("unknown error"));
  return "error: " + std::to_string(failed) + (failed == 1 ? " object" : " objects") +
         " could not be tiered; " + text_of(first["key"]) + ": " + text_of(cause);
}

// Runs write, a ledger write of the pass, and answers what it answers. A failure ends
// the pass with one error naming the ledger: what was tiered carries what its record
// needs, and the next pass writes it.
template <class Write>
size_t ledger_write(Write&& write) {
  try {
    return write();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string line = std::string("ledger object not written (") + failure_text(e) +
                             "); what is tiered is recorded by the next pass: " + kLedgerKey;
    py::raise_from(e, PyExc_RuntimeError, line.c_str());
    throw py::error_already_set();
  }
}

}  // namespace

py::int_ dur(py::handle s) {
  py::str given = py::str(s);
  py::object text = given.attr("strip")().attr("lower")();
  py::object head = text, scale = py::int_(1);
  if (truthy(text)) {
    py::object last = text[py::int_(-1)];
    for (auto [unit, seconds] : {std::pair{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}})
      if (equals(last, py::str(unit))) {
        head = text[py::slice(py::none(), py::int_(-1), py::none())];
        scale = py::int_(seconds);
      }
  }
  py::object number = float_or_null(head);
  if (number) number = number * scale;
  if (!number || !std::isfinite(number.cast<double>()))
    throw ValueError("not an age: " + text_of(py::repr(given)) + " (such as 0, 90s, 30m, 12h, 7d, 2w)");
  return py::module_::import("builtins").attr("int")(number);
}

py::object make_client(py::handle args) {
  py::module_ boto3 = py::module_::import("boto3");
  py::object environ = py::module_::import("os").attr("environ");
  py::dict kw;
  py::object endpoint = args.attr("endpoint"), region = args.attr("region");
  if (truthy(endpoint)) kw["endpoint_url"] = endpoint;
  if (truthy(region)) kw["region_name"] = region;
  py::object access = args.attr("access_key"), secret = args.attr("secret_key");
  if (!truthy(access)) access = environ.attr("get")("QZ7_TIER_ACCESS_KEY");
  if (!truthy(secret)) secret = environ.attr("get")("QZ7_TIER_SECRET_KEY");
  if (truthy(access) && truthy(secret)) {
    kw["aws_access_key_id"] = access;
    kw["aws_secret_access_key"] = secret;
  }
  return boto3.attr("client")("s3", **kw);
}

py::list run_once(py::handle s3, py::handle args, py::handle log) {
  py::module_ self = py::module_::import("qz7_tier");
  py::object older;
  try {
    older = self.attr("_dur")(args.attr("older_than"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw ValueError("argument --older-than: " + text_of(py::str(e.value())));
  }
  py::object now = args.attr("now");
  if (now.is_none()) now = py::module_::import("time").attr("time")();
  const double now_s = now.cast<double>();
  py::list patterns;
  py::object include = args.attr("include");
  if (!include.is_none() && truthy(include))
    for (py::handle piece : include.attr("split")(",")) {
      py::object pat = piece.attr("strip")();
      if (truthy(pat)) patterns.append(pat);
    }
  py::object bucket = args.attr("bucket"), prefix = args.attr("prefix");
  if (prefix.is_none() || !truthy(prefix)) prefix = py::str("");
  const bool dry = truthy(args.attr("dry_run"));
  py::object delete_original = args.attr("delete_original");
  // The ledger is read before any object is touched: one that cannot be read (other
  // than missing) or is too large ends the pass here. The archives it names need no look.
  py::set recorded;
  if (!dry) recorded = recorded_archives(s3, bucket);

  py::list results;
  py::object tier = self.attr("tier_object"), append = self.attr("append_ledger");
  py::object epoch_fn = self.attr("_epoch"), policy = self.attr("should_tier");
  long long count = 0, younger = 0, deleted = 0, kept = 0, earlier = 0;
  // Space freed counts only the originals this pass deleted; an original that stays
  // (keep mode, or a delete that could not be made) leaves its archive as space added.
  // An original deleted beside the archive of an earlier pass frees its whole size;
  // one kept there adds nothing.
  py::object reclaimed = py::int_(0), added = py::int_(0);
  for (py::handle entry : self.attr("iter_objects")(s3, bucket, prefix)) {
    py::object key = entry["Key"];
    if (!dry && truthy(key.attr("endswith")(".qz7")) && !recorded.contains(key)) {
      // An archive of this agent's that an earlier pass stored and could not record.
      py::object rec = unrecorded_record(s3, bucket, key, truthy(delete_original));
      if (!rec.is_none() && ledger_write([&] { return append_unrecorded(s3, bucket, py::list(py::make_tuple(rec))); }))
        log(concat({py::str("  recorded "), rec["key"],
                    py::str(": tiered by an earlier pass that ended before its ledger line")}));
      recorded.add(key);
      continue;
    }
    if (!truthy(policy(key, patterns))) continue;
    py::object modified = entry.attr("get")("LastModified");
    if (modified.is_none()) {
      // Without a modification time the age is unknown: only a threshold of no age
      // at all takes such an object.
      if (older > py::int_(0)) {
        log(concat({py::str("  skip (no modification time): "), key}));
        continue;
      }
    } else if (py::float_(now_s) - epoch_fn(modified) < older) {
      ++younger;
      continue;
    }
    py::object rec;
    try {
      rec = tier(s3, bucket, key, "delete_original"_a = delete_original, "dry_run"_a = dry, "log"_a = log);
    } catch (py::error_already_set& e) {
      // One object that fails does not hold up the rest of the bucket.
      if (!e.matches(PyExc_Exception)) throw;
      py::object size = entry.attr("get")("Size");
      const py::str cause = e.matches(PyExc_MemoryError)
                           ? py::str(not_enough_memory("tier", text_of(key),
                                                       PyLong_Check(size.ptr()) ? std::optional<uint64_t>(
                                                                                      size.cast<uint64_t>())
                                                                                : std::nullopt))
                           : failure_line_text(error_kind_text(e));
      log(concat({py::str("  !! error tiering "), key, py::str(": "), cause}));
      py::dict failed;
      failed["key"] = key;
      failed["action"] = "failed";
      failed["error"] = cause;
      rec = failed;
    }
    if (rec.is_none()) continue;
    results.append(rec);
    py::object action = rec.attr("get")("action");
    if (equals(action, py::str("original_deleted"))) {
      ++earlier;
      ++deleted;
      reclaimed = reclaimed + rec["orig_bytes"];
    } else if (equals(action, py::str("original_kept"))) {
      ++kept;
    } else if (equals(action, py::str("tiered"))) {
      ++count;
      if (truthy(rec.attr("get")("original_deleted", false))) {
        ++deleted;
        reclaimed = reclaimed + (rec["orig_bytes"] - rec["compressed_bytes"]);
      } else {
        ++kept;
        added = added + rec["compressed_bytes"];
      }
      // Recorded as soon as the object is done: a later failure cannot lose its line.
      if (!dry) {
        ledger_write([&] {
          append(s3, bucket, py::make_tuple(rec));
          return size_t{1};
        });
        recorded.add(rec["qz7_key"]);
      }
    }
  }
  // Objects left for their age are named by count, so that a pass under the default age
  // that tiers nothing says why.
  if (younger > 0)
    log(concat({py::str("  " + std::to_string(younger) + " object(s) left as they are: modified within --older-than "),
                py::str(args.attr("older_than"))}));
  std::string totals = "== tiered " + std::to_string(count) + " object(s); reclaimed " +
                       group(reclaimed.cast<long long>()) + " bytes";
  // The originals deleted are counted wherever some stay or some were tiered earlier.
  if (kept > 0 || earlier > 0) totals += " from " + std::to_string(deleted) + " original(s) deleted";
  if (earlier > 0) totals += " (" + std::to_string(earlier) + " beside archives of earlier passes)";
  if (kept > 0)
    totals += "; " + std::to_string(kept) + " original(s) kept, their archives added " +
              group(added.cast<long long>()) + " bytes";
  log(py::str(totals + " =="));
  return results;
}

py::object tier_main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  apply_memory_budget(args);
  py::module_ self = py::module_::import("qz7_tier");
  py::object s3 = self.attr("make_client")(args);
  py::object run = self.attr("run_once");
  if (truthy(args.attr("once"))) {
    py::list results = run(s3, args);
    if (const auto line = failure_line(results)) {
      print_err(*line);
      raise_exit(1);
    }
    return py::none();
  }
  py::object sleep = py::module_::import("time").attr("sleep");
  py::object interval = args.attr("interval");
  while (true) {
    try {
      run(s3, args);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object err = py::module_::import("sys").attr("stderr");
      if (!err.is_none()) err.attr("write")(concat({py::str("scan error: "), py::str(e.value()), py::str("\n")}));
    }
    sleep(interval);
  }
}

}  // namespace qz7::py::tier
