#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/run_scratch.h"
#include "framework/support/sha256.h"
#include "tables/bundle/py_bundle.h"

namespace qz7::py {

namespace c = qz7::container;

[[noreturn]] void raise_qz7(const py::str& message) {
  PyErr_SetObject(qz7_error_class().ptr(), message.ptr());
  throw py::error_already_set();
}

bool truthy(py::handle obj) {
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

std::string hex_of(std::string_view digest_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest_bytes.size() * 2);
  for (const char ch : digest_bytes) {
    const auto b = static_cast<uint8_t>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

// os.path.isfile: an existing regular file, symbolic links followed.
bool is_regular_file(py::handle path) {
  const std::optional<std::string> p = fs_path_if_any(path);
  struct stat st{};
  return p && ::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The error of an input that is no regular file: a file-not-found error of the path as
// given; for a folder, one that says so ("Is a directory: sub"), of the same kind.
[[noreturn]] void raise_not_a_file(py::handle path) {
  const std::optional<std::string> p = fs_path_if_any(path);
  struct stat st{};
  if (p && ::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    PyErr_SetObject(PyExc_FileNotFoundError, py::make_tuple(EISDIR, std::strerror(EISDIR), path).ptr());
  else
    PyErr_SetObject(PyExc_FileNotFoundError, path.ptr());
  throw py::error_already_set();
}

// The entry name of an input: its path relative to the working folder with "/" as
// separator, or its base name when that path climbs out ("../") or cannot be formed.
py::object entry_name(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object ospath = os.attr("path");
  py::object text = os.attr("fsdecode")(path);
  py::object rel;
  try {
    rel = ospath.attr("relpath")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return ospath.attr("basename")(text);
  }
  rel = rel.attr("replace")(os.attr("sep"), py::str("/"));
  if (truthy(rel.attr("startswith")(py::str("../")))) return ospath.attr("basename")(text);
  return rel;
}

// The positions (earlier, later) of the first name that repeats an earlier one.
std::optional<std::pair<size_t, size_t>> repeated_name(const std::vector<py::object>& names) {
  py::dict first;  // name -> its first position
  for (size_t i = 0; i < names.size(); ++i) {
    if (!PyUnicode_Check(names[i].ptr())) continue;
    if (first.contains(names[i])) return std::make_pair(py::cast<size_t>(first[names[i]]), i);
    first[names[i]] = py::int_(i);
  }
  return std::nullopt;
}

// The entry names of the inputs: each by the entry-name rule; when two of them would
// share a name, every input is named by its path relative to the deepest folder that
// holds them all ("/a/x/f" and "/a/y/f" give "x/f" and "y/f"), so entries from
// different folders keep distinct names.
std::vector<py::object> entry_names(const py::list& paths) {
  std::vector<py::object> names;
  for (py::handle p : paths) names.push_back(entry_name(p));
  if (!repeated_name(names)) return names;
  py::module_ os = py::module_::import("os");
  py::object ospath = os.attr("path");
  py::list absolute, parents;
  for (py::handle p : paths) {
    py::object a = ospath.attr("abspath")(os.attr("fsdecode")(p));
    absolute.append(a);
    parents.append(ospath.attr("dirname")(a));
  }
  py::object common;
  try {
    common = ospath.attr("commonpath")(parents);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return names;  // no folder holds them all (paths on different drives)
  }
  for (size_t i = 0; i < names.size(); ++i)
    names[i] = ospath.attr("relpath")(absolute[i], common).attr("replace")(os.attr("sep"), py::str("/"));
  return names;
}

bool is_queryable_domain(py::handle domain) {
  for (const char* d : {"qcolumnar", "qjson", "qjson2"}) {
    const int eq = PyObject_RichCompareBool(domain.ptr(), py::str(d).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return true;
  }
  return false;
}

}  // namespace

void refuse_repeated_names(const std::vector<py::object>& names) {
  if (const auto twice = repeated_name(names))
    raise_qz7(py::str("two selected entries are both named {!r}").format(names[twice->second]));
}

py::list create(py::handle out_path, py::handle inputs, py::handle quiet, const std::vector<py::object>* given_names) {
  using namespace pybind11::literals;
  py::module_ qz7 = py::module_::import("qz7");
  const bool silent = truthy(quiet);
  const py::list given(py::reinterpret_borrow<py::object>(inputs));
  const std::string out = fs_path(out_path);
  for (py::handle p : given) {
    const std::optional<std::string> in = fs_path_if_any(p);
    if (in && same_file(*in, out))
      raise_qz7(py::str("refusing to write the output over its own input: {}").format(out_path));
  }
  // A bundle never holds two entries of one name: extracting it would write one file
  // twice. Refused before anything is compressed.
  std::vector<py::object> names;
  if (given_names) {
    names = *given_names;
    refuse_repeated_names(names);
  } else {
    names = entry_names(given);
    if (const auto twice = repeated_name(names))
      raise_qz7(py::str("inputs {!r} and {!r} would both be named {!r} in the bundle")
                    .format(given[twice->first], given[twice->second], entry_name(given[twice->second])));
  }
  // A stream among the inputs (a pipe, a FIFO, /dev/stdin) is read once, before the
  // bundle is begun, into a copy that the selection and the compression read as a file;
  // its entry keeps the name of the path given.
  StreamInputs streams;
  const py::list paths = streams.once_each(given);
  const std::string tmp_dir = temp_dir();
  std::optional<bundle::BundleWriter> writer;
  {
    py::gil_scoped_release nogil;
    writer.emplace(out, paths.size());
  }
  py::list manifest;
  uint64_t total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    py::object path = paths[i];
    if (!is_regular_file(path)) raise_not_a_file(path);
    py::object name = names[i];
    RunTempFile container_file(tmp_dir, ".qz7");
    container_file.close();

    py::object domain, delimiter;
    try {
      py::object choice = qz7.attr("auto_select")(path, "query");
      py::tuple pair = py::tuple(choice);
      if (pair.size() != 2) throw ValueError("auto_select must return (domain, delimiter)");
      domain = pair[0];
      delimiter = pair[1];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // SystemExit, KeyboardInterrupt pass
      domain = py::str("log");
      delimiter = py::str(",");
    } catch (const ValueError&) {
      domain = py::str("log");
      delimiter = py::str(",");
    }
    if (!truthy(delimiter)) delimiter = py::str(",");
    qz7.attr("compress")(domain, path, fs_str(container_file.path()), "delimiter"_a = delimiter, "quiet"_a = true,
                         "keep_queryable"_a = is_queryable_domain(domain));

    const std::string source = fs_path(path);
    std::string inner;
    FileDigest src;
    {
      py::gil_scoped_release nogil;
      inner = read_file(container_file.path());
      src = sha256_of_file(source);
    }
    // The inner container's trailer holds the digest of the bytes compress read: a
    // source that differs now changed in between, and its entry would never verify.
    const c::SplitIntegrity split = c::split_integrity(inner);
    if (!split.digest || *split.digest != digest_bytes(src.digest))
      raise_qz7(py::str("input {!r} changed while it was being bundled").format(path));
    {
      py::gil_scoped_release nogil;
      writer->add_entry(inner);
    }
    py::dict record;
    record["name"] = name;
    record["size"] = py::int_(src.size);
    record["sha256"] = py::str(digest_hex(src.digest));
    record["codec"] = domain;
    record["qz7_bytes"] = py::int_(inner.size());
    manifest.append(record);
    total += src.size;
    if (!silent)
      print_out("  + " + text_of(name) + ": " + group(src.size) + " -> " + group(inner.size()) + " B (" +
                text_of(domain) + ")");
  }
  const std::string json = text_of(py::module_::import("json").attr("dumps")(manifest));
  {
    py::gil_scoped_release nogil;
    writer->finish(json);
  }
  if (!silent) {
    const uint64_t written = file_size(out);
    print_out("bundle: " + std::to_string(paths.size()) + " entries, " + group(total) + " -> " + group(written) +
              " B");
  }
  return manifest;
}

}  // namespace qz7::py
