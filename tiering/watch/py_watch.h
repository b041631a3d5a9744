// Module qz7_watch's functions, between the binding file and the plain C++ parts.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tiering/watch/durable_file.h"
#include "tiering/watch/open_writers.h"

namespace qz7::py::watch {

namespace py = pybind11;

// What the ledger says of a file it tiered: the archive its last "tier" entry records
// (size and the SHA-256 of the original), and whether a "delete-original" entry
// followed that entry (with no "delete-refused" after it).
struct FileEvents {
  std::optional<long long> out_bytes;
  std::string sha256;
  bool deleted = false;
  // After that entry: a removal was set out on ("stage-original") and not concluded by
  // a "delete-original" or "delete-refused" entry; the original was found gone by
  // another hand ("delete-refused" with the reason "gone").
  bool staging = false;
  bool gone = false;
};
// What the ledger's last "stage-original" entry of a file says: the original (by its
// inode) was about to move to its staged name, holding the bytes of that SHA-256; and
// whether a "delete-original" entry followed (with no "delete-refused" after it): the
// removal was decided, and only its last step (the staged name's unlink) may be left.
// A "delete-original" entry with no staging before it (earlier versions staged without
// an entry) stands for a staging of no known inode, removed, with the entry's SHA-256.
struct Staging {
  unsigned long long inode = 0;
  std::string sha256;
  bool removed = false;
};
// What the ledger says of every file it names, by its path below the root (as
// file-system bytes), as far as the chain holds.
struct LedgerView {
  std::map<std::string, FileEvents> tiered;
  std::map<std::string, Staging> staged;
};
// The ledger as a watcher knows it: what its entries say, how far it read the file
// and which file that was. The watcher's own entries are folded in as it writes them;
// the file is read again only when another writer changed it, and then only what was
// added, when the file grew by whole lines that continue its chain.
struct LedgerState {
  std::shared_ptr<LedgerView> view = std::make_shared<LedgerView>();
  bool known = false;     // read (or found missing) at least once
  bool found = false;     // the file is there
  struct stat file{};     // the file as last read or written, when found
  bool clean_end = true;  // what was read is empty or ends with a line feed
  bool intact = true;     // every entry so far reads and links to the one before it
  py::object running;     // the chain of the intact entries' last (None before the first)
  bool has_lines = false;
  std::string last_line;  // the file's last line
  unsigned long long reads = 0;  // how many times the file's bytes were read
};

// The settings of one watcher and its memory between passes. Every method reaches the
// others through the Python object (self.tier, self._log, ...), so an instance or a
// subclass can replace one of them.
struct Watcher {
  py::object root, older, include, delete_original, dry, sizes, lpath;
  // Files the verification gate refused: path -> (size, mtime_ns) at that refusal. Such
  // a file is offered again only once it changed.
  py::dict refused;
  // Files found open for writing by another process, named once while they stay so.
  py::set in_use;
  // The files of the last pass that failed with an error (the pass went on without them).
  py::list failed;
  // Originals moved to their staged names in this pass without a lease, waiting for the
  // look at the open descriptors that the pass makes once, after the last of them.
  struct Staged {
    py::object p, record;
    std::string src, archive, dir;
    struct stat moved;  // the file as found under its staged name
    std::shared_ptr<qz7::watch::ArchiveHold> hold;  // the archive, held until then
    bool recorded_before;  // tiered by an earlier pass: its removal gets a line of its own
  };
  std::vector<Staged> staged;
  bool in_pass = false;
  // The files of this pass's walk whose archive's name was taken, ready for the step
  // to decide by what the archive holds (the pass hands them to it after the
  // candidates).
  std::vector<py::str> taken_names;
  // The ledger as this watcher knows it.
  LedgerState ledger;
  // The table folders the last pass found, by their paths below the root (sorted),
  // and each manifest's verdict (is_table_folder) for the file it read.
  std::vector<std::string> tables_named;
  struct ManifestSeen {
    struct stat file;
    bool table;
  };
  std::map<std::string, ManifestSeen> manifests;
  // Files whose archive's name is taken by an archive of other bytes (or by one that
  // does not decode: damaged), and the file and the archive as they were then: named in
  // each pass, read again only once either changed.
  struct Taken {
    struct stat file, archive;
    bool damaged;
  };
  std::map<std::string, Taken> taken;
};

// The originals staged in this pass: one look at the open descriptors, then each
// removed (its "delete-original" entry and its line) or put back with its archive
// withdrawn. Returns the records of the files whose originals stayed.
py::list finish_staged(py::handle self);

// The constructor's work: root made absolute, include split into patterns.
void init_watcher(Watcher& w, py::handle root, py::handle older_than, py::handle include, py::handle delete_original,
                  py::handle dry_run);

// The ledger (".qz7_watch_ledger.jsonl" in root): one appended entry, and the check of
// the whole chain against the archives in the tree: true when every link holds, every
// archive there has its "tier" entry (and its "delete-original" entry when its
// original is gone) and the size that entry records, and every original the ledger
// says was deleted still has its archive. With deep, every archive is also decoded
// and must give the SHA-256 its entry records.
void log_entry(py::handle self, py::handle op, py::handle detail);
bool verify_ledger(py::handle self, bool deep);

// That view, brought up to date with what other writers added since the watcher last
// read the ledger or wrote to it. A ledger that is a symbolic link (or no regular file)
// is refused with one clear error.
std::shared_ptr<const LedgerView> ledger_view(py::handle self);
// Raises the OSError of errno err whose text (its strerror) is text, about path: a
// command line says "<text>: <path>".
[[noreturn]] void raise_os_error(int err, const std::string& text, const std::string& path);
// Refuses a ledger path that names a symbolic link or anything but a regular file (an
// OSError whose text says so); nothing when it is a file or there is none.
void refuse_odd_ledger(py::handle self);
// The SHA-256 (hex) of what the archive at path decodes to (qz7.decompress, quiet or
// with its lines), taken as it is decoded: no copy of the decoded bytes is written
// anywhere. The decoder's errors propagate.
std::string decoded_digest(const std::string& path, bool quiet);
// Whether the archive at path decodes to the bytes whose SHA-256 (hex) is digest. An
// archive that cannot be decoded does not; an error of the system (the archive
// unreadable) propagates.
bool decodes_to(const std::string& path, const std::string& digest, bool quiet = false);
// The same check as the command line reports it: whether it passed, and the verdict
// after "ledger: ", naming what is missing or damaged.
std::pair<bool, py::str> ledger_verdict(py::handle self, bool deep);

// A file name the watcher never tiers, whatever its age: the ledger's own name and
// names with a suffix of SKIP_EXT.
bool never_tiered(std::string_view name);

// Whether the folder dir, holding the files names (not folders), is an appendable
// table's: a name only a table writes is there, or a "_manifest.json" that reads as a
// table's manifest (a JSON object whose "segments" is an array of records). A
// manifest's verdict is kept for the very file it read.
bool is_table_folder(py::handle self, const std::string& dir, const std::vector<std::string>& names);

// One pass's candidate files, found lazily (the object bound as _Candidates).
py::object candidates(py::handle self);
void bind_candidates(py::module_& m);

// The tiering step for one file: the tier record, or None (dry run, gate refusal,
// nothing left to do). A file whose archive's name is taken (an original kept beside
// its archive, a run stopped after it published the archive, another watcher at work on
// it, an archive of other bytes) is decided by what that archive holds: recorded when
// the ledger has no entry for it, the original removed in delete mode, or named.
py::object tier(py::handle self, py::handle p);

// A file under a staged name (staged; shown: that path as the pass names it). It is
// the watcher's only when the ledger's last staging of its original names this very
// file (its inode) and no removal was recorded after it: any other is left as it is,
// unnamed (a user's file of that name), except that one holding the very bytes of a
// recorded removal (a stop before its last step) goes, as its archive holds them. An
// original a watcher left there is decided by what its archive holds: with the bytes
// that the staging records and that the archive decodes to, it is removed (unless a
// process has it open for writing), with its "delete-original" entry, and one line;
// otherwise (in use, other bytes) it goes back under its name, its archive withdrawn
// ("delete-refused"), as an original that stays. Without an archive to decide by, it
// goes back under its name. An archive another watcher holds now is left to it.
// Nothing when it was settled or left so; else why it stays (its name is taken), for
// the pass to name it once.
std::optional<std::string> settle_left(py::handle self, py::handle shown, const std::string& staged,
                                       qz7::watch::OpenWriters& look);

// One pass (records of the files tiered), and the polling loop.
py::list scan_once(py::handle self);
void run(py::handle self, py::handle interval);

// The age parser and the command line.
py::float_ parse_age(py::handle s);
py::object watch_main(py::handle argv);

}  // namespace qz7::py::watch
