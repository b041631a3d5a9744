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
#include "framework/support/scratch_files.h"
#include "py_watch.h"
#include "tables/table/py_event_chain.h"
#include "tiering/archiver/ledger_file.h"
#include "tiering/migrate/tree_walk.h"
#include "tiering/watch/durable_file.h"

namespace qz7::py::watch {
namespace {

// The whole ledger file, or false when there is none.
bool read_ledger(const std::string& path, std::string& bytes) {
  try {
    py::gil_scoped_release nogil;
    bytes = read_file(path);
    return true;
  } catch (const SysError& e) {
    if (e.err == ENOENT) return false;
    throw;
  }
}

py::object json_loads(std::string_view text) {
  return py::module_::import("json").attr("loads")(py::bytes(text.data(), text.size()));
}

}  // namespace

void log_entry(py::handle self, py::handle op, py::handle detail) {
  const std::string path = fs_path(self.attr("lpath"));
  std::string old;
  py::object prev = py::str("genesis");
  if (read_ledger(path, old)) {
    const auto lines = archiver::text_lines(old);
    if (!lines.empty()) prev = json_loads(lines.back())["chain"];
  }
  if (!PyUnicode_Check(prev.ptr())) throw py::type_error("the ledger's last chain value is not a text");
  py::dict entry = table::chain_event(prev, op, detail);
  // ensure_ascii: the line is ASCII, so its text is its bytes.
  const std::string line = py::str(py::module_::import("json").attr("dumps")(entry)).cast<std::string>() + "\n";
  py::gil_scoped_release nogil;
  qz7::watch::rewrite_appended(path, old, line);
}

namespace {

// What the ledger says of a file it tiered: whether a "delete-original" entry followed
// its last "tier" entry.
struct FileEvents {
  bool deleted = false;
};

// The chain walked from its first line, and the files its entries name (by their path
// below the root, as file-system bytes).
struct ChainWalk {
  bool found = false;   // the ledger file exists
  bool intact = true;   // every link holds
  std::map<std::string, FileEvents> tiered;
};

// The file a "tier" detail names: the "file" text of its JSON record, or nothing for a
// detail that is no such record.
std::optional<std::string> tiered_file(py::handle detail) {
  if (!PyUnicode_Check(detail.ptr())) return std::nullopt;
  py::object record;
  try {
    record = py::module_::import("json").attr("loads")(detail);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
  if (!PyDict_Check(record.ptr())) return std::nullopt;
  py::object file = record.attr("get")("file");
  if (!PyUnicode_Check(file.ptr())) return std::nullopt;
  return fs_path(file);
}

ChainWalk walk_chain(py::handle self) {
  ChainWalk walk;
  const std::string path = fs_path(self.attr("lpath"));
  std::string bytes;
  if (!read_ledger(path, bytes)) return walk;
  walk.found = true;
  // Read as text: not UTF-8 is the decoder's error, not a broken chain.
  PyObject* check = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!check) throw py::error_already_set();
  Py_DECREF(check);
  const py::str tier("tier"), deleted("delete-original");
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
      if (auto file = tiered_file(detail)) walk.tiered[*file] = FileEvents{};
    } else if (equals(op, deleted) && PyUnicode_Check(detail.ptr())) {
      // "<file>:<digest>": the file is all before the last ":".
      auto found = walk.tiered.find(fs_path(detail.attr("rpartition")(":")[py::int_(0)]));
      if (found != walk.tiered.end()) found->second.deleted = true;
    }
  }
  return walk;
}

// The archives below the root that the ledger does not account for: an archive with
// no "tier" entry, and one whose original is gone with no "delete-original" entry
// after that. Only names the watcher could have written count as its archives (not
// its scratch files, not an archive of a file it never tiers). Empty when there are
// none; else what is missing, as the check reports it.
std::string missing_entries(py::handle self, const ChainWalk& walk) {
  const std::string root = fs_path(self.attr("root"));
  std::vector<migrate::TreeFile> archives;
  {
    py::gil_scoped_release nogil;
    for (auto& f : migrate::walk_tree(root)) {
      const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
      if (name.size() > 4 && name.ends_with(".qz7") && !scratch_owner(name)) archives.push_back(std::move(f));
    }
  }
  std::vector<std::string> untiered, undeleted;
  for (const auto& f : archives) {
    const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
    if (never_tiered(name.substr(0, name.size() - 4))) continue;
    struct stat st{};
    if (::lstat(migrate::join_path(root, f.rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string source = f.rel.substr(0, f.rel.size() - 4);
    auto entry = walk.tiered.find(source);
    if (entry == walk.tiered.end())
      untiered.push_back(f.rel);
    else if (!entry->second.deleted && ::lstat(migrate::join_path(root, source).c_str(), &st) != 0 && errno == ENOENT)
      undeleted.push_back(source);
  }
  std::string out;
  auto name_all = [&](const char* what, std::vector<std::string>& names) {
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    if (!out.empty()) out += "; ";
    out += what;
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : " ") + names[i];
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  };
  name_all("no tier entry for", untiered);
  name_all("no delete-original entry for", undeleted);
  if (!out.empty() && !walk.found) out = "no ledger file; " + out;
  return out;
}

}  // namespace

bool verify_ledger(py::handle self) {
  const ChainWalk walk = walk_chain(self);
  return walk.intact && missing_entries(self, walk).empty();
}

std::pair<bool, py::str> ledger_verdict(py::handle self) {
  const ChainWalk walk = walk_chain(self);
  if (!walk.intact) return {false, py::str("TAMPERED (chain broken)")};
  const std::string missing = missing_entries(self, walk);
  if (!missing.empty()) return {false, concat({py::str("INCOMPLETE ("), fs_str(missing), py::str(")")})};
  return {true, py::str("VERIFIED (chain intact)")};
}

}  // namespace qz7::py::watch
