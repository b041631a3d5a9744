// The block codec and the encode pool as Python functions, and the pool object.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "codecs/qcolumnar/worker_pool.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// The pool object _make_pool returns: map(fn, items) runs fn over items on the
// pool's threads and returns the results in item order; shutdown() waits for the
// work that runs.
class PyPool {
 public:
  explicit PyPool(size_t workers) : pool_(std::make_unique<WorkerPool>(workers)) {}
  WorkerPool* pool() const { return pool_.get(); }
  void shutdown() { pool_->shutdown(); }

 private:
  std::unique_ptr<WorkerPool> pool_;
};

// True when block_backend asks for zstd-only blocks (equal to "zstd").
bool zstd_only(py::handle block_backend);

// A new encode pool when ENCODE_WORKERS >= 2 and nblocks >= 32, else None.
py::object make_pool(py::handle nblocks);

// The pool of a Python pool argument: null for None, TypeError for anything else
// that is not a pool of this module.
WorkerPool* pool_of(py::handle pool);

// Binds the pool class, _block_compress, _block_decompress, _make_pool and
// _compress_many on m.
void bind_block_functions(py::module_& m);

}  // namespace qz7::qcolumnar::py
