/*
 * Exposes block compression, block decompression and the worker pool to Python. Each entry point
 * reads its Python arguments while it holds the interpreter lock, releases the lock for the native
 * work, and takes it back to build the result. A pool from make_pool is passed back in as a plain
 * argument, which pool_of checks and turns into a WorkerPool pointer, null meaning no pool. That
 * pointer is borrowed from the Python object, which must outlive the work.
 */
#include "codecs/qcolumnar/py_blocks.h"

#include <string>
#include <vector>

#include "codecs/qcolumnar/block_codec.h"
#include "codecs/qcolumnar/py_common.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {
namespace {

py::bytes block_compress_py(py::handle raw, py::handle xz_preset, py::handle block_backend) {
  const qz7::py::ByteView view(raw);
  // The preset is looked at only when xz may be used, so with "zstd" a bad xz_preset raises
  // nothing.
  const bool zstd = zstd_only(block_backend);
  const uint32_t preset = zstd ? 0 : qz7::py::supported_xz_preset(xz_preset);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = block_compress(view.view(), preset, zstd);
  }
  return qz7::py::to_bytes(out);
}

py::bytes block_decompress_py(py::handle blk) {
  const qz7::py::ByteView view(blk);
  const uint64_t ceiling = max_block_out();
  // A zstd block that declares its size decodes straight into the result.
  if (const uint64_t n = zstd_block_declared_size(view.view(), ceiling)) {
    // The bytes object starts uninitialised and is filled in place, which saves a copy. No other
    // code holds a reference yet, so it can be written without the interpreter lock.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!out) throw py::error_already_set();
    py::bytes result = py::reinterpret_steal<py::bytes>(out);
    bool ok;
    {
      py::gil_scoped_release nogil;
      ok = zstd_block_decode_into(view.view(), PyBytes_AS_STRING(out), n);
    }
    // On failure the partly written object is dropped and block_decompress starts again from the
    // stored bytes; its result or its error is what the caller gets.
    if (ok) return result;
  }
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = block_decompress(view.view(), ceiling);
  }
  return qz7::py::to_bytes(out);
}

py::list compress_many_py(py::handle payloads, py::handle preset, py::handle pool, py::handle block_backend) {
  // Keeps every payload's buffer view alive until compression ends, since views only points into
  // them. The pointers keep each ByteView at a fixed address while the vector grows.
  std::vector<std::unique_ptr<qz7::py::ByteView>> held;
  std::vector<std::string_view> views;
  for (py::handle p : py::iter(payloads)) {
    held.push_back(std::make_unique<qz7::py::ByteView>(p));
    views.push_back(held.back()->view());
  }
  // Checked before the empty case, so a wrong pool argument raises TypeError even with no
  // payloads.
  WorkerPool* workers = pool_of(pool);
  py::list out;
  if (views.empty()) return out;
  const bool zstd = zstd_only(block_backend);
  const uint32_t level = zstd ? 0 : qz7::py::supported_xz_preset(preset);
  std::vector<std::string> blocks;
  {
    py::gil_scoped_release nogil;
    blocks = compress_blocks(views, level, zstd, workers);
  }
  for (const auto& b : blocks) out.append(qz7::py::to_bytes(b));
  return out;
}

py::list pool_map(PyPool& self, py::handle fn, py::handle items) {
  py::list args = py::list(py::reinterpret_borrow<py::object>(items));
  // One slot per item, sized before the threads start: each task writes only its own index, so the
  // results keep item order whatever order the tasks finish in.
  std::vector<py::object> results(args.size());
  py::object callable = py::reinterpret_borrow<py::object>(fn);
  {
    // The tasks take the interpreter lock themselves, so waiting for them while holding it would
    // deadlock.
    py::gil_scoped_release nogil;
    run_indexed(self.pool(), args.size(), [&](size_t i) {
      py::gil_scoped_acquire gil;
      results[i] = callable(args[i]);
    });
  }
  py::list out;
  for (auto& r : results) out.append(r);
  return out;
}

}  // namespace

bool zstd_only(py::handle block_backend) {
  // The type test comes first because the comparison needs a str; any other object simply gives
  // false.
  return PyUnicode_Check(block_backend.ptr()) && PyUnicode_CompareWithASCIIString(block_backend.ptr(), "zstd") == 0;
}

py::object make_pool(py::handle nblocks) {
  const int64_t workers = encode_workers();
  if (workers < 2) return py::none();
  // Compared as Python objects, so an nblocks of any size works without conversion. 31 gives None
  // and 32 a pool; a failing comparison raises its own error.
  const int lt = PyObject_RichCompareBool(nblocks.ptr(), py::int_(32).ptr(), Py_LT);
  if (lt < 0) throw py::error_already_set();
  if (lt) return py::none();
  return py::cast(PyPool(static_cast<size_t>(workers)));
}

WorkerPool* pool_of(py::handle pool) {
  if (pool.is_none()) return nullptr;
  if (!py::isinstance<PyPool>(pool)) {
    PyErr_Format(PyExc_TypeError, "pool must be a pool from _make_pool or None, not %.200s",
                 Py_TYPE(pool.ptr())->tp_name);
    throw py::error_already_set();
  }
  return pool.cast<PyPool&>().pool();
}

void bind_block_functions(py::module_& m) {
  py::class_<PyPool>(m, "_EncodePool", "Worker threads for block compression, made by _make_pool.")
      .def("map", &pool_map, py::arg("fn"), py::arg("items"),
           "[fn(item) for item in items], run on the pool's threads; the earliest failure is raised.")
      .def(
          "shutdown", [](PyPool& self, py::handle) {
            // Tasks started by map need the interpreter lock to finish, so shutdown must not wait
            // while holding it.
            py::gil_scoped_release nogil;
            self.shutdown();
          },
          py::arg("wait") = true, "Waits for the running work and stops the threads.")
      .def("__enter__", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); })
      .def("__exit__", [](PyPool& self, py::args) {
        py::gil_scoped_release nogil;
        self.shutdown();
        // False lets an exception raised inside the with block carry on to the caller.
        return false;
      })
      .def_property_readonly("max_workers", [](const PyPool& self) { return self.pool()->max_threads(); });
  m.def("_block_compress", &block_compress_py, py::arg("raw"), py::arg("xz_preset"), py::arg("block_backend") = "auto",
        "One column block: tag byte and payload (the shorter of xz and zstd, or zstd for \"zstd\").");
  m.def("_block_decompress", &block_decompress_py, py::arg("blk"),
        "The raw bytes of one column block, at most _MAX_BLOCK_OUT of them.");
  m.def("_make_pool", &make_pool, py::arg("nblocks"),
        "An encode pool of ENCODE_WORKERS threads for nblocks blocks, or None when the work is too small.");
  m.def("_compress_many", &compress_many_py, py::arg("payloads"), py::arg("preset"), py::arg("pool"),
        py::arg("block_backend") = "auto", "The column blocks of payloads, in payload order.");
}

}  // namespace qz7::qcolumnar::py
