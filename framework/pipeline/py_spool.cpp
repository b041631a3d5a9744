/*
 * Keeps one process-wide table from an input's path to the file read in its place. A SpooledInput
 * enters its path when built and removes it when destroyed, and read_path looks the path up, so
 * the object must outlive the reads meant to use the copy. A path already in the table is left to
 * the object that entered it, so nested callers share one copy.
 */
#include "framework/pipeline/py_spool.h"

#include <map>
#include <utility>

#include "framework/pipeline/py_report.h"
#include "framework/pybridge/io.h"

namespace qz7::py {

namespace {

// The spools alive, by the path they stand for (the GIL guards it).
std::map<std::string, std::string>& spools() {
  // Held by pointer and not freed, so the map outlasts any static object destroyed at exit.
  static auto* held = new std::map<std::string, std::string>;
  return *held;
}

// The path's bytes, or nullopt for anything that is no path or that no file can have.
std::optional<std::string> path_key(py::handle input) {
  if (!is_path_like(input)) return std::nullopt;
  return fs_path_if_any(input);
}

}  // namespace

SpooledInput::SpooledInput(py::handle input) {
  const std::optional<std::string> key = path_key(input);
  // Returning here leaves key_ empty, so this object's destructor does not erase an entry another
  // one owns.
  if (!key || spools().count(*key)) return;
  const std::string dir = temp_dir();
  {
    py::gil_scoped_release nogil;
    spool_ = InputSpool::take(*key, dir);
  }
  if (!spool_) return;
  spools().emplace(*key, spool_->path());
  key_ = *key;
}

SpooledInput::SpooledInput(py::handle input, int src, std::string_view head) {
  const std::optional<std::string> key = path_key(input);
  if (!key || spools().count(*key)) return;
  const std::string dir = temp_dir();
  {
    py::gil_scoped_release nogil;
    spool_ = std::make_unique<InputSpool>(src, *key, dir, head);
  }
  spools().emplace(*key, spool_->path());
  key_ = *key;
}

SpooledInput::SpooledInput(py::handle input, const std::string& stand_in) {
  const std::optional<std::string> key = path_key(input);
  if (!key || spools().count(*key)) return;
  spools().emplace(*key, stand_in);
  key_ = *key;
}

SpooledInput::~SpooledInput() {
  if (!key_.empty()) spools().erase(key_);
}

py::object read_path(py::handle input) {
  const std::optional<std::string> key = path_key(input);
  if (key) {
    const auto it = spools().find(*key);
    if (it != spools().end()) return fs_str(it->second);
  }
  return py::reinterpret_borrow<py::object>(input);
}

}  // namespace qz7::py
