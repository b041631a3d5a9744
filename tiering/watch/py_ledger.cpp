// The watcher's event ledger: each entry chains the digest of the one before it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/ledger_turn.h"
#include "framework/support/scratch_files.h"
#include "framework/support/sha256.h"
#include "py_watch.h"
#include "tables/table/py_event_chain.h"
#include "tiering/archiver/ledger_file.h"
#include "tiering/migrate/tree_walk.h"
#include "tiering/watch/durable_file.h"
#include "tiering/watch/pipe_digest.h"

namespace qz7::py::watch {
namespace {

// The whole ledger file, read under its shared lock (no entry half written), and the
// file it was read from; false when there is none.
bool read_ledger(const std::string& path, std::string& bytes, struct stat& st) {
  py::gil_scoped_release nogil;
  return read_ledger_file(path, bytes, &st);
}

py::object json_loads(std::string_view text) {
  return py::module_::import("json").attr("loads")(py::bytes(text.data(), text.size()));
}

}  // namespace

void log_entry(py::handle self, py::handle op, py::handle detail) {
  const std::string path = fs_path(self.attr("lpath"));
  // One writer at a time, from reading the last entry to the synced write of this one:
  // two watchers on one tree never chain to the same entry or drop each other's.
  std::optional<LedgerTurn> turn;
  std::string old;
  {
    py::gil_scoped_release nogil;
    turn.emplace(path);
    old = turn->read_all();
  }
  py::object prev = py::str("genesis");
  const auto lines = archiver::text_lines(old);
  if (!lines.empty()) prev = json_loads(lines.back())["chain"];
  if (!PyUnicode_Check(prev.ptr())) throw py::type_error("the ledger's last chain value is not a text");
  py::dict entry = table::chain_event(prev, op, detail);
  // ensure_ascii: the line is ASCII, so its text is its bytes.
  const std::string line = py::str(py::module_::import("json").attr("dumps")(entry)).cast<std::string>() + "\n";
  py::gil_scoped_release nogil;
  qz7::watch::rewrite_appended(path, old, line);
  turn.reset();
}

namespace {

// The chain walked from its first line, and the files its entries name (by their path
// below the root, as file-system bytes).
struct ChainWalk {
  bool found = false;   // the ledger file exists
  bool intact = true;   // every link holds
  struct stat file{};   // the file read (when found)
  LedgerView view;
};

// A detail that is a JSON object, or nothing.
std::optional<py::dict> detail_record(py::handle detail) {
  if (!PyUnicode_Check(detail.ptr())) return std::nullopt;
  py::object record;
  try {
    record = py::module_::import("json").attr("loads")(detail);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
  if (!PyDict_Check(record.ptr())) return std::nullopt;
  return py::reinterpret_borrow<py::dict>(record);
}

// The file a "tier" detail names and what it records of its archive, or nothing for a
// detail that is no such record.
std::optional<std::pair<std::string, FileEvents>> tier_record(py::handle detail) {
  const auto record = detail_record(detail);
  if (!record) return std::nullopt;
  py::object file = record->attr("get")("file");
  if (!PyUnicode_Check(file.ptr())) return std::nullopt;
  FileEvents events;
  py::object size = record->attr("get")("out_bytes"), digest = record->attr("get")("sha256");
  if (PyLong_CheckExact(size.ptr())) events.out_bytes = size.cast<long long>();
  if (PyUnicode_Check(digest.ptr())) events.sha256 = text_of(digest);
  return std::pair{fs_path(file), std::move(events)};
}

// The file a "stage-original" detail names and what it records, or nothing for a
// detail that is no such record.
std::optional<std::pair<std::string, Staging>> staging_record(py::handle detail) {
  const auto record = detail_record(detail);
  if (!record) return std::nullopt;
  py::object file = record->attr("get")("file"), inode = record->attr("get")("inode");
  py::object digest = record->attr("get")("sha256");
  if (!PyUnicode_Check(file.ptr()) || !PyLong_CheckExact(inode.ptr()) || !PyUnicode_Check(digest.ptr()))
    return std::nullopt;
  Staging staging;
  staging.inode = PyLong_AsUnsignedLongLongMask(inode.ptr());
  staging.sha256 = text_of(digest);
  return std::pair{fs_path(file), std::move(staging)};
}

ChainWalk walk_chain(py::handle self) {
  ChainWalk walk;
  const std::string path = fs_path(self.attr("lpath"));
  std::string bytes;
  if (!read_ledger(path, bytes, walk.file)) return walk;
  walk.found = true;
  // Read as text: not UTF-8 is the decoder's error, not a broken chain.
  PyObject* check = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!check) throw py::error_already_set();
  Py_DECREF(check);
  const py::str tier("tier"), deleted("delete-original"), refused("delete-refused"), staged("stage-original");
  auto& tiered = walk.view.tiered;
  py::object running = py::str("genesis");
  for (std::string_view line : archiver::text_lines(bytes)) {
    py::object e = json_loads(line);
    if (!equals(e["prev"], running)) {
      walk.intact = false;
      return walk;
    }
    py::object chain = e["chain"];
    py::object op = e["op"], detail = e["detail"];
    py::str want = table::event_chain_link(running, op, detail, e["at"]);
    if (!equals(want, chain)) {
      walk.intact = false;
      return walk;
    }
    running = chain;
    if (equals(op, tier)) {
      if (auto record = tier_record(detail)) tiered[record->first] = std::move(record->second);
    } else if (equals(op, staged)) {
      if (auto record = staging_record(detail)) walk.view.staged[record->first] = std::move(record->second);
    } else if ((equals(op, deleted) || equals(op, refused)) && PyUnicode_Check(detail.ptr())) {
      // "<file>:<digest>" or "<file>:<reason>": the file is all before the last ":". A
      // refusal after a deletion's entry undoes it (a writer came in between).
      py::tuple parts = detail.attr("rpartition")(":");
      const std::string file = fs_path(parts[0]);
      auto found = tiered.find(file);
      if (found != tiered.end()) found->second.deleted = equals(op, deleted);
      auto staging = walk.view.staged.find(file);
      if (staging != walk.view.staged.end())
        staging->second.removed = equals(op, deleted) && staging->second.sha256 == text_of(parts[2]);
    }
  }
  return walk;
}

}  // namespace

std::string decoded_digest(const std::string& path, bool quiet) {
  qz7::watch::PipeDigest decoded;
  py::object decompress = py::module_::import("qz7").attr("decompress");
  py::str into = fs_str(decoded.writer_path());
  if (quiet)
    decompress(fs_str(path), into, py::arg("quiet") = true);
  else
    decompress(fs_str(path), into);
  py::gil_scoped_release nogil;
  return digest_hex(decoded.finish().digest);
}

bool decodes_to(const std::string& path, const std::string& digest, bool quiet) {
  try {
    return decoded_digest(path, quiet) == digest;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_OSError)) throw;
    return false;
  }
}

std::shared_ptr<const LedgerView> ledger_view(py::handle self) {
  Watcher& w = self.cast<Watcher&>();
  struct stat now{};
  const bool found = ::stat(fs_path(self.attr("lpath")).c_str(), &now) == 0;
  // The watchers replace the ledger whole at each entry: another file, or the same one
  // written to in place, is read again.
  const bool same = w.view && found == w.view_found &&
                    (!found || (now.st_dev == w.view_of.st_dev && now.st_ino == w.view_of.st_ino &&
                                now.st_size == w.view_of.st_size && now.st_mtim.tv_sec == w.view_of.st_mtim.tv_sec &&
                                now.st_mtim.tv_nsec == w.view_of.st_mtim.tv_nsec));
  if (same) return w.view;
  ChainWalk walk = walk_chain(self);
  w.view = std::make_shared<const LedgerView>(std::move(walk.view));
  w.view_of = walk.file;
  w.view_found = walk.found;
  return w.view;
}

namespace {

// What the check finds wrong below the root, each list sorted.
struct Findings {
  // Archives the ledger does not account for: no "tier" entry, or the original gone
  // with no "delete-original" entry after it.
  std::vector<std::string> untiered, undeleted;
  // Originals that cannot be rebuilt as the ledger records them: a deleted original
  // whose archive is gone, an archive whose size is not the entry's "out_bytes", and
  // (deep) one that does not decode to the entry's "sha256".
  std::vector<std::string> no_archive, wrong_size, wrong_content;

  bool damaged() const { return !no_archive.empty() || !wrong_size.empty() || !wrong_content.empty(); }
  bool clean() const { return !damaged() && untiered.empty() && undeleted.empty(); }
};

bool regular_at(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a file found below the root is a watcher's scratch file or lies in one's
// scratch folder.
bool scratch_work(const migrate::TreeFile& f) {
  std::string_view rest = f.rel;
  while (true) {
    const size_t slash = rest.find('/');
    if (scratch_owner(rest.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Every archive below the root against the ledger's entries, and every original the
// ledger says was deleted against its archive. Only names the watcher could have
// written count as its archives (not its scratch work, not an archive of a file it
// never tiers). With deep, every archive with an entry is also decoded.
Findings check_tree(py::handle self, const ChainWalk& walk, bool deep) {
  const std::string root = fs_path(self.attr("root"));
  std::vector<migrate::TreeFile> archives;
  {
    py::gil_scoped_release nogil;
    for (auto& f : migrate::walk_tree(root)) {
      const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
      if (name.size() > 4 && name.ends_with(".qz7") && !scratch_work(f)) archives.push_back(std::move(f));
    }
  }
  Findings out;
  for (const auto& f : archives) {
    const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
    if (never_tiered(name.substr(0, name.size() - 4))) continue;
    const std::string path = migrate::join_path(root, f.rel);
    struct stat st{};
    if (!regular_at(path, st)) continue;
    const std::string source = f.rel.substr(0, f.rel.size() - 4);
    auto entry = walk.view.tiered.find(source);
    if (entry == walk.view.tiered.end()) {
      out.untiered.push_back(f.rel);
      continue;
    }
    const FileEvents& e = entry->second;
    struct stat original{};
    if (!e.deleted && ::lstat(migrate::join_path(root, source).c_str(), &original) != 0 && errno == ENOENT)
      out.undeleted.push_back(source);
    if (e.out_bytes && *e.out_bytes != static_cast<long long>(st.st_size)) out.wrong_size.push_back(f.rel);
    if (deep && !decodes_to(path, e.sha256)) out.wrong_content.push_back(f.rel);
  }
  for (const auto& [source, e] : walk.view.tiered) {
    struct stat st{};
    if (e.deleted && !regular_at(migrate::join_path(root, source + ".qz7"), st) &&
        ::lstat(migrate::join_path(root, source).c_str(), &st) != 0 && errno == ENOENT)
      out.no_archive.push_back(source + ".qz7");
  }
  for (auto* names : {&out.untiered, &out.undeleted, &out.no_archive, &out.wrong_size, &out.wrong_content})
    std::sort(names->begin(), names->end());
  return out;
}

// The findings as the check reports them: each kind named with at most ten of its
// files.
std::string findings_text(const Findings& f, bool ledger_found) {
  std::string out;
  auto name_all = [&](const char* what, const std::vector<std::string>& names) {
    if (names.empty()) return;
    if (!out.empty()) out += "; ";
    out += what;
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : " ") + names[i];
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  };
  name_all("archive missing:", f.no_archive);
  name_all("size differs from the ledger:", f.wrong_size);
  name_all("does not decode to the ledger's SHA-256:", f.wrong_content);
  name_all("no tier entry for", f.untiered);
  name_all("no delete-original entry for", f.undeleted);
  if (!out.empty() && !ledger_found) out = "no ledger file; " + out;
  return out;
}

}  // namespace

bool verify_ledger(py::handle self, bool deep) {
  const ChainWalk walk = walk_chain(self);
  return walk.intact && check_tree(self, walk, deep).clean();
}

std::pair<bool, py::str> ledger_verdict(py::handle self, bool deep) {
  const ChainWalk walk = walk_chain(self);
  if (!walk.intact) return {false, py::str("TAMPERED (chain broken)")};
  const Findings found = check_tree(self, walk, deep);
  if (found.clean()) return {true, py::str("VERIFIED (chain intact)")};
  return {false, concat({py::str(found.damaged() ? "DAMAGED (" : "INCOMPLETE ("),
                         fs_str(findings_text(found, walk.found)), py::str(")")})};
}

}  // namespace qz7::py::watch
