// The watcher's event ledger: each entry chains the digest of the one before it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/container/integrity.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/file_state.h"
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

py::object json_loads(std::string_view text) {
  return py::module_::import("json").attr("loads")(py::bytes(text.data(), text.size()));
}

constexpr const char* kLinkedLedger = "the ledger is a symbolic link, which the watcher never follows (refused)";

// A symbolic link refused where the ledger is opened (ELOOP) said as such.
[[noreturn]] void rethrow_ledger(const SysError& e, const std::string& path) {
  struct stat st{};
  if (e.err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    raise_os_error(ELOOP, kLinkedLedger, path);
  throw e;
}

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

// What one entry of the intact chain says, folded into the view.
void apply(LedgerView& view, py::handle op, py::handle detail) {
  auto is = [&op](const char* name) { return PyUnicode_Check(op.ptr()) && text_of(op) == name; };
  if (is("tier")) {
    if (auto record = tier_record(detail)) view.tiered[record->first] = std::move(record->second);
  } else if (is("stage-original")) {
    if (auto record = staging_record(detail)) {
      if (auto found = view.tiered.find(record->first); found != view.tiered.end()) found->second.staging = true;
      view.staged[record->first] = std::move(record->second);
    }
  } else if ((is("delete-original") || is("delete-refused")) && PyUnicode_Check(detail.ptr())) {
    // "<file>:<digest>" or "<file>:<reason>": the file is all before the last ":". A
    // refusal after a deletion's entry undoes it (a writer came in between).
    const bool deleted = is("delete-original");
    py::tuple parts = detail.attr("rpartition")(":");
    const std::string file = fs_path(parts[0]);
    auto found = view.tiered.find(file);
    if (found != view.tiered.end()) {
      found->second.deleted = deleted;
      found->second.staging = false;
      found->second.gone = !deleted && text_of(parts[2]) == "gone";
    }
    auto staging = view.staged.find(file);
    if (staging != view.staged.end())
      staging->second.removed = deleted && staging->second.sha256 == text_of(parts[2]);
    else if (deleted)
      view.staged[file] = Staging{0, text_of(parts[2]), true};
  }
}

// Folds the lines of text, which follow what the state holds, into it: each entry of
// the intact chain into the view, until one does not link to the entry before it, or
// (strict: its error propagates) does not read as an entry.
void fold_text(LedgerState& s, std::string_view text, bool strict) {
  if (strict) {
    // Read as text: not UTF-8 is the decoder's error, not a broken chain.
    PyObject* check = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!check) throw py::error_already_set();
    Py_DECREF(check);
  }
  for (std::string_view line : archiver::text_lines(text)) {
    s.has_lines = true;
    s.last_line.assign(line);
    if (!s.intact) continue;
    try {
      py::object e = json_loads(line);
      py::object prev = e["prev"];
      if (!equals(prev, s.running)) {
        s.intact = false;
        continue;
      }
      py::object chain = e["chain"], op = e["op"], detail = e["detail"];
      if (!equals(table::event_chain_link(s.running, op, detail, e["at"]), chain)) {
        s.intact = false;
        continue;
      }
      s.running = chain;
      apply(*s.view, op, detail);
    } catch (py::error_already_set& e) {
      if (strict || !e.matches(PyExc_Exception)) throw;
      s.intact = false;  // a line that is no entry: the chain cannot vouch beyond it
    }
  }
  if (!text.empty()) s.clean_end = text.back() == '\n';
}

// The state of a ledger before its first line.
void start_over(LedgerState& s) {
  s.view = std::make_shared<LedgerView>();
  s.intact = true;
  s.running = py::str("genesis");
  s.has_lines = false;
  s.last_line.clear();
  s.clean_end = true;
}

// Whether the first line of text reads as an entry that links to the intact chain.
bool links_on(const LedgerState& s, std::string_view text) {
  const auto lines = archiver::text_lines(text);
  if (lines.empty()) return true;
  try {
    return equals(json_loads(lines.front())["prev"], s.running);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

// Brings the state up to date with the ledger file that source (a LedgerTurn or a
// LedgerReader) has open: nothing to read when it is the file as the state last knew
// it; what was added when the file grew by whole lines that continue the intact chain;
// else the whole file again.
template <class Source>
void catch_up(LedgerState& s, const Source& source) {
  const struct stat now = source.status();
  if (s.known && s.found && qz7::same_file(now, s.file)) return;
  if (now.st_size == 0) {  // nothing to read
    start_over(s);
    s.known = s.found = true;
    s.file = now;
    return;
  }
  const off_t known = s.file.st_size;
  if (s.known && s.found && s.intact && s.clean_end && now.st_dev == s.file.st_dev && now.st_ino == s.file.st_ino &&
      now.st_size > known) {
    // The last byte known is read with what follows: still a line feed, or the file was
    // rewritten.
    const off_t from = known > 0 ? known - 1 : 0;
    std::string added;
    {
      py::gil_scoped_release nogil;
      added = source.read_from(from);
    }
    ++s.reads;
    const std::string_view rest = known > 0 ? std::string_view(added).substr(std::min<size_t>(1, added.size()))
                                            : std::string_view(added);
    if ((known == 0 || (!added.empty() && added.front() == '\n')) && links_on(s, rest)) {
      fold_text(s, rest, false);
      s.file = source.status();
      return;
    }
  }
  std::string whole;
  {
    py::gil_scoped_release nogil;
    whole = source.read_from(0);
  }
  ++s.reads;
  start_over(s);
  fold_text(s, whole, false);
  s.known = s.found = true;
  s.file = source.status();
}

}  // namespace

void raise_os_error(int err, const std::string& text, const std::string& path) {
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, py::str(text), fs_str(path));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void refuse_odd_ledger(py::handle self) {
  const std::string path = fs_path(self.attr("lpath"));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  if (S_ISLNK(st.st_mode)) raise_os_error(ELOOP, kLinkedLedger, path);
  raise_os_error(EINVAL, "the ledger is not a regular file (refused)", path);
}

void log_entry(py::handle self, py::handle op, py::handle detail) {
  LedgerState& s = self.cast<Watcher&>().ledger;
  const std::string path = fs_path(self.attr("lpath"));
  // One writer at a time, from reading the last entry to the synced write of this one:
  // two watchers on one tree never chain to the same entry or drop each other's. What
  // another wrote since this watcher last wrote or read is read now, in its turn.
  std::optional<LedgerTurn> turn;
  try {
    py::gil_scoped_release nogil;
    turn.emplace(path);
  } catch (const SysError& e) {
    rethrow_ledger(e, path);
  }
  catch_up(s, *turn);
  py::object prev = py::str("genesis");
  if (s.has_lines) prev = json_loads(s.last_line)["chain"];
  if (!PyUnicode_Check(prev.ptr())) throw py::type_error("the ledger's last chain value is not a text");
  py::dict entry = table::chain_event(prev, op, detail);
  // ensure_ascii: the line is ASCII, so its text is its bytes.
  std::string line = py::str(py::module_::import("json").attr("dumps")(entry)).cast<std::string>();
  line += '\n';
  {
    py::gil_scoped_release nogil;
    turn->append(line);
  }
  // This entry folded in as written: the file is read again only once another writer
  // changed it.
  line.pop_back();
  if (s.intact && equals(prev, s.running)) {
    s.running = entry["chain"];
    apply(*s.view, op, detail);
  } else {
    s.intact = false;
  }
  s.has_lines = true;
  s.last_line = std::move(line);
  s.clean_end = true;
  s.file = turn->status();
  turn.reset();
}

namespace {

// The chain walked from its first line, and the files its entries name (by their path
// below the root, as file-system bytes).
struct ChainWalk {
  bool found = false;   // the ledger file exists
  bool intact = true;   // every link holds
  LedgerState state;
};

ChainWalk walk_chain(py::handle self) {
  refuse_odd_ledger(self);
  ChainWalk walk;
  const std::string path = fs_path(self.attr("lpath"));
  std::string bytes;
  try {
    py::gil_scoped_release nogil;
    walk.found = read_ledger_file(path, bytes);
  } catch (const SysError& e) {
    rethrow_ledger(e, path);
  }
  ++self.cast<Watcher&>().ledger.reads;
  start_over(walk.state);
  if (!walk.found) return walk;
  fold_text(walk.state, bytes, true);
  walk.intact = walk.state.intact;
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
  LedgerState& s = self.cast<Watcher&>().ledger;
  const std::string path = fs_path(self.attr("lpath"));
  struct stat now{};
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno != ENOENT) throw SysError(errno, path);
    // No ledger (any more): nothing recorded.
    if (!s.known || s.found) {
      start_over(s);
      s.known = true;
      s.found = false;
    }
    return s.view;
  }
  refuse_odd_ledger(self);
  if (s.known && s.found && qz7::same_file(now, s.file)) return s.view;
  std::optional<LedgerReader> reader;
  try {
    py::gil_scoped_release nogil;
    reader.emplace(path);
  } catch (const SysError& e) {
    if (e.err == ENOENT) return ledger_view(self);  // removed meanwhile
    rethrow_ledger(e, path);
  }
  catch_up(s, *reader);
  return s.view;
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
  // Archives the watcher did not make (a user's own), left out of the check.
  std::vector<std::string> not_own;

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

// Whether an archive no "tier" entry names is the watcher's all the same: it bears the
// watcher's mark (made by a pass, whatever became of its entry), another entry names
// its file (a removal set out on), or it holds the file beside it, which the next pass
// records as the archive a stop left without its entry. Any other is a user's own.
bool made_by_watcher(const LedgerView& view, const std::string& root, const std::string& source,
                     const std::string& archive, const std::string& mark) {
  if (!mark.empty() || view.staged.count(source)) return true;
  const std::string original = migrate::join_path(root, source);
  struct stat st{};
  if (!regular_at(original, st)) return false;
  std::optional<Sha256Digest> held;
  {
    py::gil_scoped_release nogil;
    held = qz7::container::trailer_digest(archive);
  }
  std::string holds;
  if (held) {
    holds = digest_hex(*held);
  } else {
    try {
      holds = decoded_digest(archive, true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_OSError)) throw;
      return false;  // no archive at all: nothing a watcher made
    }
  }
  py::gil_scoped_release nogil;
  try {
    return digest_hex(qz7::sha256_of_file(original).digest) == holds;
  } catch (const SysError&) {
    return false;  // gone or unreadable meanwhile
  }
}

// Every archive below the root against the ledger's entries, and every original the
// ledger says was deleted against its archive. Only names the watcher could have
// written count as its archives (not its scratch work, not an archive of a file it
// never tiers, nothing in an appendable table's folder, whose segments are the
// table's). With deep, every archive with an entry is also decoded.
Findings check_tree(py::handle self, const ChainWalk& walk, bool deep) {
  const std::string root = fs_path(self.attr("root"));
  std::vector<migrate::TreeFile> archives;
  // The names of the files of each folder (by its path below the root).
  std::map<std::string, std::vector<std::string>> folders;
  {
    py::gil_scoped_release nogil;
    for (auto& f : migrate::walk_tree(root)) {
      const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
      folders[f.rel.substr(0, f.name_pos)].emplace_back(name);
      if (name.size() > 4 && name.ends_with(".qz7") && !scratch_work(f)) archives.push_back(std::move(f));
    }
  }
  std::map<std::string, bool> tables;
  for (const auto& [folder, names] : folders)
    tables[folder] = is_table_folder(self, folder.empty() ? root : migrate::join_path(root, folder), names);
  std::erase_if(archives, [&tables](const migrate::TreeFile& f) { return tables[f.rel.substr(0, f.name_pos)]; });
  Findings out;
  for (const auto& f : archives) {
    const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
    if (never_tiered(name.substr(0, name.size() - 4))) continue;
    const std::string path = migrate::join_path(root, f.rel);
    struct stat st{};
    if (!regular_at(path, st)) continue;
    const std::string source = f.rel.substr(0, f.rel.size() - 4);
    std::string mark;
    {
      py::gil_scoped_release nogil;
      mark = qz7::watch::archive_mark(path);
    }
    auto entry = walk.state.view->tiered.find(source);
    if (entry == walk.state.view->tiered.end()) {
      if (made_by_watcher(*walk.state.view, root, source, path, mark))
        out.untiered.push_back(f.rel);
      else
        out.not_own.push_back(f.rel);
      continue;
    }
    const FileEvents& e = entry->second;
    struct stat original{};
    // An original gone without a "delete-original" entry is missing from the ledger
    // only where a watcher set out to remove it: its archive was made in delete mode,
    // or its removal was begun. Where it was kept, it is its owner's to rename or
    // remove (a log rotation), and its archive holds it.
    if (!e.deleted && !e.gone && (e.staging || mark == "delete") &&
        ::lstat(migrate::join_path(root, source).c_str(), &original) != 0 && errno == ENOENT)
      out.undeleted.push_back(source);
    if (e.out_bytes && *e.out_bytes != static_cast<long long>(st.st_size)) out.wrong_size.push_back(f.rel);
    if (deep && !decodes_to(path, e.sha256)) out.wrong_content.push_back(f.rel);
  }
  for (const auto& [source, e] : walk.state.view->tiered) {
    struct stat st{};
    if (e.deleted && !regular_at(migrate::join_path(root, source + ".qz7"), st) &&
        ::lstat(migrate::join_path(root, source).c_str(), &st) != 0 && errno == ENOENT)
      out.no_archive.push_back(source + ".qz7");
  }
  for (auto* names :
       {&out.untiered, &out.undeleted, &out.no_archive, &out.wrong_size, &out.wrong_content, &out.not_own})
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
  // Archives users keep in the tree are named once, as what the check leaves out.
  if (!found.not_own.empty()) {
    std::string names;
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < found.not_own.size() && i < kShown; ++i) names += (i ? ", " : "") + found.not_own[i];
    if (found.not_own.size() > kShown) names += " and " + std::to_string(found.not_own.size() - kShown) + " more";
    print_line(concat({py::str("ledger: left out, not made by the watcher: "), fs_str(names)}));
  }
  if (found.clean()) return {true, py::str("VERIFIED (chain intact)")};
  return {false, concat({py::str(found.damaged() ? "DAMAGED (" : "INCOMPLETE ("),
                         fs_str(findings_text(found, walk.found)), py::str(")")})};
}

}  // namespace qz7::py::watch
