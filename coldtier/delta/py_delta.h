// Module delta_qz7's parts, between the binding file and the plain C++ libraries.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py::delta {

namespace py = pybind11;

inline constexpr const char* kSuffix = ".qz7";
inline constexpr const char* kLedgerName = ".qz7_delta_ledger.jsonl";

// _ledger_path(table_path): the absolute, normalised table path joined with the ledger
// name. Touches no file.
py::str ledger_path(py::handle table_path);

// _append_ledger(table_path, recs): one line per record, each the record's JSON (its
// own key order) with "chain" after its keys (or in its own place when it has one):
// the SHA-256 of the previous chain value (the last non-blank line's, "" for a new or
// blank ledger) followed by the record's sorted-key JSON. The ledger is replaced whole
// (old bytes and new lines in a temporary file beside it, flushed, renamed, the folder
// flushed), so it is the old or the new one, never a torn line, in the ledger's writer
// turn (LedgerTurn in ledger_turn.h): an exclusive lock from reading its last line to
// the rename, so two runs never chain to the same line or drop each other's. Nothing
// for no records. A last line that cannot be read fails before anything is written; a record
// that cannot be written keeps the lines before it.
void append_ledger(py::handle table_path, py::handle recs);

// active_data_files(table_path): the absolute, normalised paths of the data files of
// the table's current version, from the Delta reader library when it loads (a load
// error falls back to the replay), else _active_from_log. Library "file:" URIs and log
// paths are percent-decoded once, so both give the same set.
py::list active_data_files(py::handle table_path);

// _active_from_log(table_path): the same from the "*.json" commit files of _delta_log in
// name order: an add enters its path (keeping its first place), a remove drops it.
// "not a Delta table (no _delta_log): <path>" (FileNotFoundError) without the log; one
// warning on standard error when a checkpoint is there; a line that is not JSON, an
// action that is not an object, or an add/remove without a path fails the call.
py::list active_from_log(py::handle table_path);

// Data-file path -> the size its latest add action records, from the commit files
// (no warning; nothing for a table without a log).
py::dict recorded_sizes(const std::string& table);

// The bytes Arrow's Parquet writer gives for table (its defaults, or zstd when those
// are larger) grown to exactly size bytes; None when neither fits. With size None, the
// defaults unpadded.
py::object rehydrated_bytes(py::handle table, py::handle size);

// _sha256_file, tier_table (options by keyword), rehydrate: see the module's bindings.
py::str sha256_file(py::handle path);
py::list tier_table(py::handle table_path, bool delete_original, bool dry_run, py::handle row_group, py::handle log);
py::int_ rehydrate(py::handle table_path, py::handle log);

// main(argv=None): the command line "delta-qz7" (tier, rehydrate, list).
void run_main(py::handle argv);

}  // namespace qz7::py::delta
