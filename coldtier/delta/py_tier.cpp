// tier_table, rehydrate and _sha256_file: the active files of a Delta table between
// Parquet and verified archives.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "coldtier/delta/delta_paths.h"
#include "coldtier/delta/py_delta.h"
#include "coldtier/iceberg/verified_archive.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/file_state.h"
#include "framework/support/sha256.h"

namespace qz7::py::delta {

using namespace pybind11::literals;

namespace {

// Follows symbolic links; a folder, or a path that cannot be examined, counts as absent.
bool present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// P lies inside the table folder, by its text and by its real path.
bool inside_table(py::handle table, py::handle p) {
  // The text test alone would accept a link inside the table that leads elsewhere, so the resolved
  // paths must pass as well.
  py::object ospath = py::module_::import("os").attr("path");
  py::object sep = py::module_::import("os").attr("sep");
  py::str t = ospath.attr("normpath")(ospath.attr("abspath")(table));
  py::object t_real = ospath.attr("realpath")(t);
  auto under = [&](py::handle path, py::handle root) {
    // The separator is part of the prefix, so /data/t2/x is not taken to lie in /data/t. A root
    // that already ends in one, such as "/", gets no second.
    py::object prefix = py::bool_(root.attr("endswith")(sep)) ? py::reinterpret_borrow<py::object>(root) : root + sep;
    return py::bool_(path.attr("startswith")(prefix)) && py::len(path) > py::len(prefix);
  };
  return under(p, t) && under(ospath.attr("realpath")(p), t_real);
}

// 1234567 becomes 1,234,567.
std::string grouped(long long v) { return text_of(py::str("{:,}").format(v)); }

void say(py::handle log, const std::string& line) { log(py::str(line)); }

// Removes the data file at path when it is still the file that was converted, as it
// was then (check_file_state); false, and nothing removed, when it changed. A file
// that is gone is an error, as removing it would be.
bool remove_if_unchanged(const std::string& path, const FileState& converted) {
  // The GIL is released for the whole function, so nothing in it may touch a Python object; it is
  // taken again on return or throw.
  py::gil_scoped_release unlocked;
  const FileCheck now = check_file_state(path, converted);
  if (now == FileCheck::missing) throw SysError(ENOENT, path);
  if (now == FileCheck::changed) return false;
  if (::unlink(path.c_str()) != 0) throw SysError(errno, path);
  // Flushes the folder, since the removal is a change to the folder and not to the file.
  coldtier::sync_parent_dir(path);
  return true;
}

// The record of a file that was not tiered: its path and what happened.
py::dict outcome(py::handle p, const char* action) {
  py::dict rec;
  rec["path"] = p;
  rec["action"] = action;
  return rec;
}

}  // namespace

py::str sha256_file(py::handle path) {
  const std::string file = fs_path(path);
  FileDigest d;
  {
    // Hashing a large file needs no Python objects, so other threads may run meanwhile.
    py::gil_scoped_release unlocked;
    d = sha256_of_file(file);
  }
  return py::str(digest_hex(d.digest));
}

// Tries the writer's defaults, then zstd. For a size of 1000, a default encoding of 1100 bytes is
// passed over and a zstd one of 900 is padded with 100 zeros.
py::object rehydrated_bytes(py::handle table, py::handle size) {
  py::module_ pq = py::module_::import("pyarrow.parquet");
  py::module_ pa = py::module_::import("pyarrow");
  for (const char* compression : {"", "zstd"}) {
    py::object sink = pa.attr("BufferOutputStream")();
    if (*compression) pq.attr("write_table")(table, sink, "compression"_a = compression);
    else pq.attr("write_table")(table, sink);
    py::bytes data = sink.attr("getvalue")().attr("to_pybytes")();
    // Without a size there is nothing to fit, so the first encoding is returned as it is.
    if (size.is_none()) return data;
    // The view points into data, which must stay alive while pad_parquet runs without the GIL.
    const std::string_view view(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    const auto want = py::cast<unsigned long long>(size);
    if (view.size() > want) continue;
    std::optional<std::string> padded;
    {
      py::gil_scoped_release unlocked;
      padded = qz7::delta::pad_parquet(view, want);
    }
    if (padded) return py::bytes(*padded);
  }
  return py::none();
}

// Handles each active file on its own: a file is skipped, only reported (dry run), or archived
// and, on request, removed once its archive has verified. Files skipped because they lie outside
// the table, are missing or already have an archive are logged but give no record in the result.
py::list tier_table(py::handle table_path, bool delete_original, bool dry_run, py::handle row_group, py::handle log) {
  // Imported first so that a missing pyarrow fails the call before any file is handled.
  py::module_::import("pyarrow.parquet");
  py::list result;
  py::list active = active_data_files(table_path);
  py::dict sizes;  // the sizes the log records, looked up only when originals go
  if (delete_original && !dry_run) sizes = recorded_sizes(fs_path(py::module_::import("os").attr("path").attr("abspath")(table_path)));
  py::object round = py::module_::import("builtins").attr("round");
  py::object now = py::module_::import("time").attr("time");
  long long tiered = 0, reclaimed = 0;
  for (py::handle p : active) {
    check_signals();
    const std::string P = fs_path(p), A = P + kSuffix;
    const std::string base = basename_text(p);
    // A log may hold absolute paths or ones with "..", so an active file is not bound to lie under
    // the table folder.
    if (!inside_table(table_path, p)) {
      say(log, "  !! outside the table, not touched: " + text_of(p));
      continue;
    }
    if (!present(P)) {
      say(log, present(A) ? "  skip (already tiered): " + base : "  !! active file missing entirely: " + text_of(p));
      continue;
    }
    // An existing archive ends the work on this file even with delete_original, so an original
    // that was kept in an earlier run stays.
    if (present(A)) {
      say(log, "  skip (already tiered): " + base);
      continue;
    }
    if (dry_run) {
      say(log, "  would tier: " + base);
      // This record and "verify_failed" go to the caller only; the ledger holds just the tiered
      // files.
      result.append(outcome(p, "would_tier"));
      continue;
    }
    const auto archive = coldtier::write_verified_archive(P, A, row_group);
    if (!archive.verified) {
      say(log, "  !! VERIFY FAILED, not tiering: " + base);
      result.append(outcome(p, "verify_failed"));
      continue;
    }
    const auto parquet_bytes = static_cast<long long>(archive.source.st.st_size);
    const auto qz7_bytes = static_cast<long long>(file_size(A));
    py::dict rec;
    rec["path"] = p;
    rec["qz7_path"] = fs_str(A);
    rec["action"] = "tiered";
    rec["parquet_bytes"] = parquet_bytes;
    rec["qz7_bytes"] = qz7_bytes;
    // The lower bound of 1 keeps the divisor from being zero. 1000 bytes to 300 gives 3.333.
    rec["ratio"] = round(static_cast<double>(parquet_bytes) / static_cast<double>(std::max(qz7_bytes, 1LL)), 3);
    rec["sha256_parquet"] = py::str(digest_hex(archive.source.digest));
    // time() gives a float; int_ cuts it to whole seconds.
    rec["ts"] = py::int_(now());
    std::string line = "  tiered " + base + ": " + grouped(parquet_bytes) + " -> " + grouped(qz7_bytes) + " (" +
                       text_of(py::repr(rec["ratio"])) + "x)";
    if (delete_original) {
      // Delta readers find the footer from the size the log records: the original goes
      // only when a rehydrated file can be written at exactly that size.
      py::object size = sizes.contains(p) ? py::object(sizes[p]) : py::object(py::int_(parquet_bytes));
      // A trial run of what rehydrate will do: the table is encoded in memory and the bytes are
      // thrown away, which costs up to two encodings per file.
      if (rehydrated_bytes(archive.table, size).is_none()) {
        say(log, "  !! original kept: a rehydrated " + base + " would not fit its recorded size");
      } else if (remove_if_unchanged(P, archive.source)) {
        rec["original_deleted"] = true;
        line += "  [original removed]";
      } else {
        say(log, "  !! original kept: " + base + " changed while it was tiered");
      }
    }
    say(log, line);
    // A kept original still counts as tiered; its record just has no "original_deleted" key.
    result.append(rec);
    // Appended file by file, so an error on a later file leaves the earlier ones in the ledger.
    append_ledger(table_path, py::make_tuple(rec));
    ++tiered;
    reclaimed += parquet_bytes - qz7_bytes;
  }
  say(log, "== tiered " + std::to_string(tiered) + " data file(s); reclaimed " + grouped(reclaimed) + " bytes ==");
  return result;
}

// Writes only the files whose Parquet is gone and whose archive is there. The archive is left in
// place, so a later tier_table skips the file as already tiered.
py::int_ rehydrate(py::handle table_path, py::handle log) {
  py::module_::import("pyarrow.parquet");
  py::module_ bridge = py::module_::import("parquet_bridge");
  py::object abs_table = py::module_::import("os").attr("path").attr("abspath")(table_path);
  py::list active = active_data_files(table_path);
  py::dict sizes = recorded_sizes(fs_path(abs_table));
  py::dict ledger_sizes;  // path -> parquet_bytes of its latest "tiered" ledger record, read when needed
  bool ledger_read = false;
  long long count = 0;
  for (py::handle p : active) {
    check_signals();
    const std::string P = fs_path(p), A = P + kSuffix;
    if (!inside_table(table_path, p)) {
      say(log, "  !! outside the table, not touched: " + text_of(p));
      continue;
    }
    if (present(P) || !present(A)) continue;
    py::object size = py::none();
    // The log's size comes first, then the ledger's; with neither, size stays None and the default
    // encoding is written unpadded.
    if (sizes.contains(p)) {
      size = sizes[p];
    } else {
      if (!ledger_read) {
        // Set before the file is looked for, so a table without a ledger is checked once and not
        // for each file.
        ledger_read = true;
        py::str lp = ledger_path(table_path);
        if (present(fs_path(lp))) {
          py::object loads = py::module_::import("json").attr("loads");
          for (py::handle line : utf8_str_strict(read_file(fs_path(lp))).attr("splitlines")()) {
            if (py::len(line.attr("strip")()) == 0) continue;
            py::object rec = loads(line);
            // Later lines overwrite earlier ones for the same path, which leaves the latest
            // record's size.
            if (PyDict_Check(rec.ptr()) && py::str("tiered").equal(rec.attr("get")("action")) &&
                rec.contains("path") && rec.contains("parquet_bytes"))
              ledger_sizes[rec["path"]] = rec["parquet_bytes"];
          }
        }
      }
      if (ledger_sizes.contains(p)) size = ledger_sizes[p];
    }
    py::object table = bridge.attr("from_qz7")(fs_str(A), "as_table"_a = true);
    py::object data = rehydrated_bytes(table, size);
    // One file that does not fit is reported and passed over; the rest still go on.
    if (data.is_none()) {
      say(log, "  !! not rehydrated: " + basename_text(p) + " would not fit its recorded size");
      continue;
    }
    const std::string_view view(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    {
      // The view reads from data, which this loop pass keeps alive while the GIL is released.
      py::gil_scoped_release unlocked;
      // Written through AtomicFile so that a half-written file does not stand at P, where the next
      // run would take it as already rehydrated.
      AtomicFile out(P);
      out.write(view);
      out.commit();
      coldtier::sync_parent_dir(P);
    }
    ++count;
    say(log, "  rehydrated " + basename_text(p));
  }
  say(log, "== rehydrated " + std::to_string(count) + " data file(s) ==");
  return py::int_(count);
}

}  // namespace qz7::py::delta
