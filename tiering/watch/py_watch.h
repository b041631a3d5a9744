// Module qz7_watch's functions, between the binding file and the plain C++ parts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::py::watch {

namespace py = pybind11;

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
  };
  std::vector<Staged> staged;
  bool in_pass = false;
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
// The same check as the command line reports it: whether it passed, and the verdict
// after "ledger: ", naming what is missing or damaged.
std::pair<bool, py::str> ledger_verdict(py::handle self, bool deep);

// A file name the watcher never tiers, whatever its age: the ledger's own name and
// names with a suffix of SKIP_EXT.
bool never_tiered(std::string_view name);

// One pass's candidate files, found lazily (the object bound as _Candidates).
py::object candidates(py::handle self);
void bind_candidates(py::module_& m);

// The tiering step for one file: the tier record, or None (dry run, gate refusal).
py::object tier(py::handle self, py::handle p);

// One pass (records of the files tiered), and the polling loop.
py::list scan_once(py::handle self);
void run(py::handle self, py::handle interval);

// The age parser and the command line.
py::float_ parse_age(py::handle s);
py::object watch_main(py::handle argv);

}  // namespace qz7::py::watch
