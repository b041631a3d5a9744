/*
 * Exposes the container functions to Python. Arguments become byte views and clamped integers
 * while the GIL is held, compression and decoding run without it, and results become Python
 * objects once it is back. Packing goes through PackInput, which keeps the viewed objects alive.
 * The exception class sits in one shared slot, filled by create_qz7_error or on first use by
 * qz7_error_class, and the translator raises from it. The path functions at the end combine the
 * probes into messages.
 */
#include "py_container.h"

#include <memory>
#include <optional>
#include <vector>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/integrity.h"
#include "framework/container/probes.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/support/file_io.h"

namespace qz7::py {

using container::ContainerError;

namespace {

// The object is never deleted: a static py::object would drop its reference during process exit,
// when the interpreter may already be gone.
py::object& error_slot() {
  static py::object* cls = new py::object();  // lives as long as the interpreter
  return *cls;
}

}  // namespace

py::object create_qz7_error(py::module_& m) {
  PyObject* cls = PyErr_NewExceptionWithDoc("qz7.QZ7Error", QZ7_ERROR_DOC, PyExc_ValueError, nullptr);
  if (!cls) throw py::error_already_set();
  py::object obj = py::reinterpret_steal<py::object>(cls);
  m.attr("QZ7Error") = obj;
  error_slot() = obj;
  return obj;
}

// An empty slot means create_qz7_error has not filled it; the class is then imported from qz7 once
// and kept, so the same class is raised from here on.
py::object qz7_error_class() {
  if (!error_slot()) error_slot() = py::module_::import("qz7").attr("QZ7Error");
  return error_slot();
}

[[noreturn]] void raise_qz7_error(const std::string& msg) {
  PyErr_SetString(qz7_error_class().ptr(), msg.c_str());
  throw py::error_already_set();
}

void install_container_error_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // An exception that matches neither clause leaves the lambda, which is how pybind11 hands it
      // to the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const ContainerError& e) {
      PyErr_SetString(qz7_error_class().ptr(), e.what());
      if (!e.reason.empty()) add_reason_to_pending(e.reason);
    } catch (const container::StreamNameError& e) {
      // The interpreter's own decoder gives the exact UnicodeDecodeError.
      PyObject* s = PyUnicode_DecodeUTF8(e.name.data(), static_cast<Py_ssize_t>(e.name.size()), "strict");
      // If the decoding succeeds after all, no error is pending, so a ValueError is set for the
      // reason to attach to.
      if (s) {
        Py_DECREF(s);
        PyErr_SetString(PyExc_ValueError, e.what());
      }
      add_reason_to_pending("damaged archive: stream directory unreadable");
    }
  });
}

uint64_t backend_ceiling() {
  py::object v = py::module_::import("qz7").attr("_MAX_BACKEND_OUT");
  const long long c = PyLong_AsLongLong(v.ptr());
  // -1 is both a value and the error mark, so PyErr_Occurred decides. An int beyond long long,
  // such as 2**70, becomes UINT64_MAX; a negative one such as -5 becomes 0 below.
  if (c == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return UINT64_MAX;
  }
  return c < 0 ? 0 : static_cast<uint64_t>(c);
}

py::bytes backend_compress(py::handle data, py::handle backend, py::handle preset) {
  ByteView in(data);
  const int64_t b = clamp_int(backend), p = clamp_int(preset);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = container::backend_compress(in.view(), b, p);
  }
  return to_bytes(out);
}

py::bytes backend_decompress(py::handle data, py::handle backend) {
  ByteView in(data);
  const int64_t b = clamp_int(backend);
  const uint64_t ceiling = backend_ceiling();
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = container::backend_decompress(in.view(), b, ceiling);
  }
  return to_bytes(out);
}

PackInput::PackInput(py::handle streams, py::handle backend, py::handle stored) {
  py::set stored_names(py::reinterpret_borrow<py::object>(stored));
  py::list items = py::list(streams.attr("items")());
  views_.reserve(items.size());
  entries_.reserve(items.size());
  int64_t b = 0;
  bool have_b = false;
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::handle name = kv[0];
    Py_ssize_t len = 0;
    // The UTF-8 bytes belong to the str object and are not copied. names holds a reference to each
    // str, so the views in entries_ stay valid as long as the list keeps its items.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!utf8) throw py::error_already_set();
    views_.push_back(std::make_unique<ByteView>(kv[1]));
    const int in_stored = PySet_Contains(stored_names.ptr(), name.ptr());
    if (in_stored < 0) throw py::error_already_set();
    // With streams a and b and stored {a}, a gets B_STORED and b the clamped backend. When all
    // streams are stored, an unusable backend value raises nothing.
    int64_t eb = container::B_STORED;
    if (!in_stored) {
      if (!have_b) b = clamp_int(backend), have_b = true;
      eb = b;
    }
    names.append(name);
    entries_.push_back({std::string_view(utf8, static_cast<size_t>(len)), views_.back()->view(), eb});
  }
}

PackInput::~PackInput() = default;

namespace {

// names[i] goes with result.sizes[i]: pack() pairs them by index, so both must keep the order of
// the entries.
struct Packed {
  py::list names;
  container::PackResult result;
};

container::PackResult pack_checked(const PackInput& input, int64_t preset) {
  py::gil_scoped_release nogil;
  return container::pack(input.entries(), preset, [] {
    // Signal handlers are Python code, so the callback takes the GIL for just that moment; the
    // packing goes on without it.
    py::gil_scoped_acquire gil;
    check_signals();
  });
}

Packed pack_streams(py::handle streams, int64_t preset, py::handle backend, py::handle stored) {
  PackInput input(streams, backend, stored);
  Packed out;
  out.names = input.names;
  out.result = pack_checked(input, preset);
  return out;
}

}  // namespace

std::string pack_body(const PackInput& input, int64_t preset) { return std::move(pack_checked(input, preset).body); }

py::tuple pack(py::handle streams, py::handle preset, py::handle backend, py::handle stored) {
  Packed p = pack_streams(streams, clamp_int(preset), backend, stored);
  py::dict sizes;
  for (size_t i = 0; i < p.result.sizes.size(); ++i)
    sizes[p.names[i]] = py::make_tuple(p.result.sizes[i].first, p.result.sizes[i].second);
  return py::make_tuple(to_bytes(p.result.body), sizes);
}

std::string pack_body(py::handle streams, int64_t preset, py::handle backend, py::handle stored) {
  return std::move(pack_streams(streams, preset, backend, stored).result.body);
}

py::dict unpack_view(std::string_view blob, size_t pos) { return unpack_view(blob, pos, backend_ceiling()); }

py::dict unpack_view(std::string_view blob, size_t pos, uint64_t ceiling) {
  py::dict out;
  {
    py::gil_scoped_release nogil;
    container::unpack_each(blob, pos, ceiling, [&](std::string_view name, std::string&& data) {
      // Declared first so that it is destroyed last: key and value drop their references while the
      // GIL is still held.
      py::gil_scoped_acquire gil;
      check_signals();
      py::object key = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
      if (!key) throw py::error_already_set();
      py::bytes value = to_bytes(data);
      // Frees the decoded string at once, now that value holds the bytes; clear() could keep its
      // memory allocated.
      std::string().swap(data);
      if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    });
  }
  return out;
}

py::dict unpack(py::handle blob, py::handle pos_obj) {
  ByteView in(blob);
  const int64_t pos = clamp_int(pos_obj);
  // Checked before the cast, which would turn -1 into the largest size_t.
  if (pos < 0) throw ValueError("negative directory position");
  return unpack_view(in.view(), static_cast<size_t>(pos));
}

py::bytes append_integrity(py::handle blob, py::handle original) {
  ByteView core(blob), orig(original);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = container::append_integrity(core.view(), orig.view());
  }
  return to_bytes(out);
}

py::tuple split_integrity(py::handle blob) {
  ByteView in(blob);
  const auto s = container::split_integrity(in.view());
  // Without a digest the caller gets its own object back, uncopied and of its own type.
  if (!s.digest) return py::make_tuple(py::reinterpret_borrow<py::object>(blob), py::none());
  return py::make_tuple(to_bytes(s.core), to_bytes(*s.digest));
}

namespace {

// The last component of path, as text.
py::str base_name(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object base = os.attr("path").attr("basename")(os.attr("fspath")(path));
  if (!PyUnicode_Check(base.ptr())) base = os.attr("fsdecode")(base);
  return base;
}

// The probe's file read, without the GIL: opening a path can block (a FIFO, a slow
// network file system).
std::optional<int> codec_id_of(py::handle path) {
  const std::string p = fs_path(path);
  py::gil_scoped_release nogil;
  return container::file_codec_id(p);
}

}  // namespace

py::object qz7_codec_id(py::handle path) {
  const auto id = codec_id_of(path);
  if (!id) return py::none();
  return py::int_(*id);
}

bool is_queryable_qz7(py::handle path) { return container::is_queryable_id(codec_id_of(path)); }

py::str friendly_not_queryable(py::handle path, py::handle /*err*/) {
  const auto id = codec_id_of(path);
  container::StoredData data;
  {
    const std::string p = fs_path(path);
    py::gil_scoped_release nogil;
    data = container::stored_data(p);
  }
  const std::string msg = container::not_queryable_message("", id, data);
  // The name is joined as a Python str, which is why an empty base name is passed above. A file
  // name that is not UTF-8 can carry surrogate escapes, which a strict conversion to UTF-8 would
  // refuse.
  return base_name(path) + py::str(msg);
}

py::str not_queryable_text(py::handle path, py::handle err) {
  std::optional<std::string> head;
  {
    const std::string p = fs_path(path);
    py::gil_scoped_release nogil;
    try {
      head = read_file_prefix(p, container::MAGIC.size() + 1);
    } catch (const SysError&) {
      // Not readable: the refusal's own words.
    }
  }
  // The empty file is told apart first, because each magic starts with the empty string and it
  // would count as cut short. Three bytes that begin a magic give "cut short (3 bytes)"; a file
  // with five or more has an id byte and goes to friendly_not_queryable.
  if (head && head->empty()) return py::str("empty file: ") + base_name(path);
  // Shorter than the magic and the codec id, and the start of a magic.
  if (head && head->size() <= container::MAGIC.size() &&
      (container::MAGIC.starts_with(*head) || container::MAGIC_STREAM.starts_with(*head)))
    return py::str("damaged archive: cut short (" + std::to_string(head->size()) +
                   (head->size() == 1 ? " byte): " : " bytes): ")) +
           base_name(path);
  return friendly_not_queryable(path, err);
}

}  // namespace qz7::py
