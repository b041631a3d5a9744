// Module qz7_table on Python objects: AppendableTable, a folder of immutable
// queryable segments under a manifest with a hash-chained history.
//
// The table is a plain Python class (instance attributes dir, row_group, mpath and
// manifest; subclassable) whose methods are the C++ functions below. Methods call
// each other through the instance (self._save(), self.scan(...)), as Python methods
// do. The manifest stays a Python dict: other tools read it, and members the table
// does not know keep their values and places.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tables/table/folder_lock.h"
#include "tables/table/reader_pin.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"

namespace qz7::py::table {

namespace py = pybind11;

// The manifest's file name in a table folder.
inline constexpr const char* kManifest = qz7::table::kManifestName.data();
// The attribute in which a table object keeps the SHA-256 of the manifest file as it
// last read or saved it (None when there was no file): a writer whose turn comes
// reads the file again only when another object saved since.
inline constexpr const char* kManifestSeen = "_manifest_seen";
// The manifest member that lists the segment files a compaction replaced and that
// readers may still be reading: objects {"file": <segment file name>, "readers": <the
// parity byte (reader_pin.h) the readers of the manifest before its compaction hold>,
// "named_since": <the number of compactions before the oldest manifest that named it>,
// and, when manifests of both parities named it, "also_readers": <the other byte>}. A
// writer deletes each once no reader holds any of its bytes (retire_pending); the
// member goes when it is empty. Entries of tables written before carry "readers" only.
inline constexpr const char* kPendingDeletion = "pending_deletion";

// The manifest member that keeps, for each live segment written since it was added, the
// digest of what the catalogue reads of it to decide whether a query can skip it (its
// kind, columns, names, types, zone-map bounds, rows and size; zone_digest):
// {<segment file name>: <sha256>}. A scan holds a segment its bounds rule out to it at
// no cost of reading: a file copied over the segment shows other bounds, and one with
// the very same bounds would be skipped as the segment would, and answers nothing.
// Segments of tables written before have none until the next writer records it: those
// are hashed whole.
inline constexpr const char* kZoneDigests = "zone_digests";

// The manifest member that names the segments whose batches hold a record of several
// lines (a quoted field that closes in a later line of its batch, RFC 4180), which a
// scan answers as one row: {<segment file name>: [[first, last], ...]}, the lines of
// the segment (numbered from 0) after each of which one of its batches ends: a record
// still open there leaves each of its lines a row. A merged segment lists the ends of
// the batches it holds that end inside a quoted field, and every line of a segment it
// merged that a table wrote before the member was kept (whose lines were each a row).
// A segment it does not name has every line a row.
inline constexpr const char* kJoinedRecords = "joined_records";

// The attribute in which a table object keeps what identifies the manifest file it last
// read or saved (device, inode, size, modification and change times), when it is known
// that the text it holds is that file's: a read that finds the file so needs not read
// it again.
inline constexpr const char* kManifestIdentity = "_manifest_identity";

// What identifies the file at path now, as a tuple; None when it cannot be stat'ed.
py::object file_identity(const std::string& path);

// ---- shared helpers (py_manifest.cpp) ----

// A new reference from the C API; the pending Python error when it is null.
py::object steal(PyObject* p);
// a <op> b by the interpreter's rich comparison (Py_LT, Py_GT, Py_NE, ...).
bool compare(py::handle a, py::handle b, int op);

// manifest.get(key, fallback)
py::object get_member(py::handle manifest, const char* key, py::handle fallback);
// The "events" list of a manifest; an empty list when the member is missing.
py::object events_of(py::handle manifest);
// The file name of a segment id (an integer, not negative), as Python str.
py::str segment_name(py::handle id);
// name when it is a str of the form seg_<digits>.qz7; ValueError otherwise. Every name
// read from a manifest or a history passes here before a file is touched.
py::str checked_segment_name(py::handle name);
// os.path.join(dir, name)
py::object join_path(py::handle dir, py::handle name);
// True when a file-system entry exists at path (os.path.exists).
bool path_exists(const std::string& path);
// Raises RuntimeError(message).
[[noreturn]] void raise_runtime_error(const std::string& message);
// The UTF-8 bytes of str(obj), strict (the interpreter's UnicodeEncodeError otherwise).
std::string utf8_text(py::handle obj);

// A segment record: "id", "file", "rows", "bytes", "sha256", "added" (now), in order.
py::dict segment_record(py::handle id, py::handle name, py::handle rows, const qz7::table::SegmentDigest& digest);

// The manifest parsed from the bytes of the file at mpath; ValueError naming the file
// when it is not a manifest (as _load).
py::object manifest_from_text(std::string_view text, py::handle mpath);

// For a table folder whose manifest file is missing: FileNotFoundError naming the
// manifest when the folder holds segment files (other than one a batch is being
// recorded in): the table lost its manifest, and an answer or a save would lose the
// rows those files hold. A writer saves a table's first manifest before any segment
// file takes its name.
void refuse_lost_manifest(py::handle self);

// The parity (0 or 1) of the number of compactions a manifest's history records: the
// byte of the folder its readers pin (reader_pin.h).
int compaction_parity(py::handle manifest);

// The number of compactions a manifest's history records (file nullopt), or the number
// recorded before the event that made the segment file (the oldest manifest that named
// it; 0 when no event names it).
size_t compactions_before(py::handle manifest, const std::optional<std::string>& file);

// The digest of a catalogue entry (QZ7Catalog's entries) as kZoneDigests keeps it
// (py_scan.cpp).
py::str zone_digest(py::handle entry);
// Sets the digest of segment name (the file at path, catalogued now) in the manifest in
// memory, the member made when missing; returns the member as it was before (None when
// there was none), for an undo.
py::object record_zone_digest(py::handle manifest, py::handle name, const std::string& path);
// Records the zone digests of the live segments that have none (those of tables
// written before they were kept), each once its file is proven to be the one its record
// names (hashed whole, once); in a writer's turn, the manifest in memory only.
void record_missing_zone_digests(py::object self);
// Puts the member back as record_zone_digest returned it.
void restore_zone_digests(py::handle manifest, py::handle before);

// Sets entry name of the manifest's mapping member key to value: a new mapping takes
// the member's place, with the entries of the one before (left as it was) or none.
// Returns the member as it was before (None when there was none), for an undo with
// restore_member.
py::object set_entry(py::handle manifest, const char* key, py::handle name, py::handle value);
// The batch ends an entry of kJoinedRecords lists for segment file; ValueError naming
// the segment when it lists no such ends.
qz7::qcolumnar::LineRanges batch_ends_of(py::handle ends, py::handle file);
// Puts member key of the manifest back as it was (before None: no member).
void restore_member(py::handle manifest, const char* key, py::handle before);

// ---- reading ----

// A read of the table's segments, for as long as the object lives: the folder pinned
// for this reader (reader_pin.h), so that no compaction deletes a segment the read may
// still open, and the manifest in memory brought up to the one on disk when another
// object saved since this one last read or saved it. A read inside another read of the
// same table object (extract's scan) changes nothing. When the outer read ends, its pin
// is let go and the replaced segments no reader needs any more are deleted
// (delete_unread_pending).
class TableRead {
 public:
  explicit TableRead(py::object self);
  ~TableRead();
  TableRead(const TableRead&) = delete;
  TableRead& operator=(const TableRead&) = delete;

 private:
  PyObject* self_ = nullptr;  // while this is the outer read of the object
  std::string dir_, mpath_;
  py::object identity_ = py::none();  // of the manifest file the read began with, when known
  std::optional<qz7::table::ReaderPin> pin_;
};

// ---- the writers' steps (py_writer.cpp) ----

// self.manifest = self._load() when the manifest file is not the one this object last
// read or saved (py_manifest.cpp).
void reload_if_changed(py::object self);

// A writer's turn at the table (append, compaction): the table folder locked for this
// writer alone while the object lives (another writer waits for its turn; Ctrl-C ends
// the wait), and the manifest in memory the one on disk when another writer saved
// since this object last read or saved it.
class WriterTurn {
 public:
  explicit WriterTurn(py::object self);

 private:
  std::optional<qz7::table::FolderLock> lock_;
};

// Before a writer (append, compaction) touches any file: refuses (ValueError) a
// manifest whose segment records share a file or an id, removes the scratch files in
// the table folder that no writer holds any more (their writers' turns are over),
// deletes the replaced segments no reader needs any more (retire_pending), clears
// leftover segment files (clear_leftover_segments) and records the zone digests of
// segments that have none (record_missing_zone_digests). The manifest changes in memory only: the writer's
// save carries the change.
void prepare_write(py::object self);

// ---- files the table no longer needs (py_retire.cpp); in a writer's turn ----

// Deletes the files of the manifest's pending deletion whose readers have all finished
// and takes their entries out of the manifest in memory; true when it changed. Never
// waits. An entry the table did not write (another shape, a name that is no segment
// name) stays untouched, and a file a segment record names is never deleted.
bool retire_pending(py::object self);

// Takes out of the manifest's kJoinedRecords (in memory) the entries of the files that
// no segment record and no pending deletion names (no read opens them any more); the
// member goes when it is left empty. A member of another shape is left as it is.
void drop_unnamed_joined_records(py::handle manifest);

// A reader's part, once its own pin is let go: the files of the pending deletion of
// the manifest as it is then whose readers have all finished are deleted, the manifest
// left as it is (the next writer takes their entries out). Any error is passed over.
void delete_unread_pending(py::handle manifest, const std::string& dir) noexcept;

// Removes the segment files in the table folder that no segment record, no pending
// deletion and no batch being recorded names: a file no event names either (left by a
// writer stopped after its segment took its name and before its save) at once, a file
// a compaction replaced (by the history) once no reader reads the table. One line on
// standard error per file removed. A file the history holds live but no record names
// is kept.
void clear_leftover_segments(py::object self);

// A pending batch of the table folder (the live ingestion's), handed to append_csv.
struct BatchFile {
  std::string dir;  // the table folder, for the file system
  qz7::table::BatchName name;
  std::string path() const;
};

// The batch an append consumes, when it consumes one: renamed after the segment that
// will hold its lines before that segment takes its name, and removed once the
// manifest that records the segment is saved. An append that fails before its save
// puts the batch back under its pending name.
class BatchClaim {
 public:
  explicit BatchClaim(std::optional<BatchFile> batch) : batch_(std::move(batch)) {}
  ~BatchClaim();
  BatchClaim(const BatchClaim&) = delete;
  BatchClaim& operator=(const BatchClaim&) = delete;
  // Renames the batch after the segment file name; SysError when it cannot.
  void claim(const std::string& segment);
  // The save is done: the batch is removed.
  void recorded();

 private:
  std::optional<BatchFile> batch_;
  bool done_ = false;
};

// The pending batch csv_path names when it is one of this table folder (by its name
// and its folder), else nullopt.
std::optional<BatchFile> pending_batch_of(py::handle self, py::handle csv_path);

// Seals, in the writer's turn, the batches that writers no longer running left in the
// table folder, oldest first, each once: a batch whose segment the manifest already
// names is only removed; a segment file such a batch names that the manifest does not
// is removed and the batch sealed again. Says what it did on standard error, one line
// per batch; a batch that cannot be sealed stays for the next writer (what an append
// raises is said, not raised, unless it is no Exception).
void seal_stranded_batches(py::object self);

// _seal_stranded_batches: when the table folder holds batches of writers no longer
// running, takes the writer's turn and seals them (seal_stranded_batches); else does
// nothing.
void seal_stranded(py::object self);

// One append in the writer's turn (append_csv, py_append.cpp): the CSV at csv_path
// encoded by the child into a new segment, recorded, chained and saved; batch is
// consumed when given. Returns the record.
py::dict append_in_turn(py::object self, py::object csv_path, std::optional<BatchFile> batch);

// A finished segment put under its name.
struct Published {
  py::object id;
  py::str name;
  std::string path;  // the table folder joined with name, for the file system
  qz7::table::SealedFile sealed;
};

// Syncs and hashes the finished segment in the scratch file, then renames it to the
// name of id without replacing anything; a name that is taken (by a file no record
// names) makes it draw the next id with _next_id, until one is free. The claimed
// batch, if any, is renamed after each name before the segment tries it. A table
// without a manifest file gets its manifest as it stands in memory (without the new
// segment) saved first.
Published publish_segment(py::object self, py::object id, const std::string& scratch, BatchClaim* claim = nullptr);

// Saves the manifest that records segment, once the file is proven to be the one that
// was hashed, unchanged; otherwise undo() takes the record and its event back out of
// the manifest in memory and RuntimeError says the segment was not recorded.
void save_recorded(py::object self, const Published& segment, const std::function<void()>& undo);

// ---- methods ----

// Manifest, ids and history (py_manifest.cpp).
void init(py::object self, py::object directory, py::object row_group);
py::object load(py::object self);
void save(py::object self);
py::object next_id(py::object self);
void chain(py::object self, py::object op, py::object detail);
bool verify_chain(py::object self);
bool verify_immutable(py::object self);
// {segments, rows, bytes} of the live segments as read from their files (sizes, and
// the lines their containers hold), under a reader's pin; RuntimeError naming the
// segment when one holds another count than its record says, and the file error of
// one that is missing.
py::dict stats(py::object self);
py::list segment_paths(py::object self);

// Appending (py_append.cpp).
py::object append_csv(py::object self, py::object csv_path, py::object header);
py::int_ count_rows(py::handle csv_path);

// Scans, extraction and time travel (py_scan.cpp). A scan holds the segments it reads
// rows from against their records' digests, before it reads them and again before it
// answers, and the segments their bounds rule out against their sizes and zone digests
// (kZoneDigests), which cost no read (RuntimeError naming the first that differs); a
// file already hashed in this process and unchanged since (its identity,
// segment_files.h) is not read again.
py::tuple scan(py::object self, py::object where, py::object select);
py::dict extract(py::object self, py::object out_qz7, py::object where, py::object select, py::object as_of);
py::list segments_as_of(py::object self, py::object event_idx);
py::tuple scan_as_of(py::object self, py::object event_idx, py::object where, py::object select);

// Compaction (py_compact.cpp).
py::object compact(py::object self, py::object upto);

// The command line's usage line (py_main.cpp).
extern const std::string_view kUsage;

// The command line (py_main.cpp): argv without the program name (None: sys.argv[1:]);
// returns the exit status.
py::int_ main(py::object argv);

// Defines AppendableTable on m.
void add_table_class(py::module_& m);

}  // namespace qz7::py::table
