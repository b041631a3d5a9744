#include "interop/arrow/py_bridge.h"

#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/values.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::py::arrow {

using namespace pybind11::literals;

namespace {

py::object own(const char* name) { return py::module_::import("qz7_arrow").attr(name); }

py::object table_of(py::handle path, const py::kwargs& opts) {
  return own("to_arrow")(py::reinterpret_borrow<py::object>(path), **opts);
}

// Runs close() of a resource whose scope a failure is leaving: the failure goes on,
// whatever the close says.
void close_after_failure(py::handle resource) {
  try {
    resource.attr("close")();
  } catch (py::error_already_set&) {
  }
}

void refuse_own_input(py::handle path, py::handle out_path) {
  if (same_file(fs_path(path), fs_path(out_path)))
    throw ValueError("refusing to write the output over its own input: " + text_of(out_path));
}

// Writes through write(target), target the temporary file beside out_path (or
// out_path itself when it is a device), and renames it over out_path; returns
// os.path.getsize(out_path).
template <class Write>
py::object write_beside(py::handle out_path, Write write) {
  AtomicFile file(fs_path(out_path));
  write(file.temp_path().empty() ? py::reinterpret_borrow<py::object>(out_path) : py::object(fs_str(file.temp_path())));
  file.commit();
  return py::module_::import("os.path").attr("getsize")(out_path);
}

class Batches {
 public:
  Batches(py::object path, py::object max_chunksize, py::dict opts)
      : path_(std::move(path)), max_chunksize_(std::move(max_chunksize)), opts_(std::move(opts)) {}

  py::object next() {
    if (done_) throw py::stop_iteration();
    try {
      if (!iter_) {
        py::object table = own("to_arrow")(path_, **opts_);
        iter_ = py::iter(table.attr("to_batches")("max_chunksize"_a = max_chunksize_));
      }
      PyObject* item = PyIter_Next(iter_.ptr());
      if (item) return py::reinterpret_steal<py::object>(item);
      if (PyErr_Occurred()) throw py::error_already_set();
    } catch (...) {
      finish();
      throw;
    }
    finish();
    throw py::stop_iteration();
  }

 private:
  void finish() {
    done_ = true;
    iter_ = py::object();
  }
  py::object path_, max_chunksize_;
  py::dict opts_;
  py::object iter_;
  bool done_ = false;
};

}  // namespace

py::object to_arrow(py::handle path, py::handle columns, py::handle where, py::handle names, py::handle types,
                    py::handle with_stats) {
  std::vector<py::object> result = unpack_exact(
      own("read_qz7")(path, "columns"_a = columns, "where"_a = where, "names"_a = names, "types"_a = types), 2);
  if (truthy(with_stats)) return py::make_tuple(result[0], result[1]);
  return result[0];
}

py::object to_pandas(py::handle path, py::kwargs opts) { return table_of(path, opts).attr("to_pandas")(); }

py::object to_polars(py::handle path, py::kwargs opts) {
  py::module_ polars = py::module_::import("polars");
  return polars.attr("from_arrow")(table_of(path, opts));
}

void bind_batches(py::module_& m) {
  py::class_<Batches>(m, "_Batches", py::module_local(), "The record batches of one archive, decoded on first use.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Batches::next);
}

py::object batches(py::handle path, py::handle max_chunksize, py::kwargs opts) {
  return py::cast(Batches(py::reinterpret_borrow<py::object>(path), py::reinterpret_borrow<py::object>(max_chunksize),
                          py::dict(opts)));
}

py::object write_ipc(py::handle path, py::handle out_path, py::kwargs opts) {
  py::module_ pyarrow = py::module_::import("pyarrow");
  py::module_ ipc = py::module_::import("pyarrow.ipc");
  refuse_own_input(path, out_path);
  py::object table = table_of(path, opts);
  py::object schema = table.attr("schema");
  return write_beside(out_path, [&](py::object target) {
    py::object sink = pyarrow.attr("OSFile")(target, "wb");
    try {
      py::object writer = ipc.attr("new_stream")(sink, schema);
      try {
        writer.attr("write_table")(table);
      } catch (...) {
        close_after_failure(writer);
        throw;
      }
      writer.attr("close")();
    } catch (...) {
      close_after_failure(sink);
      throw;
    }
    sink.attr("close")();
  });
}

py::object write_feather(py::handle path, py::handle out_path, py::kwargs opts) {
  py::module_ feather = py::module_::import("pyarrow.feather");
  refuse_own_input(path, out_path);
  py::object table = table_of(path, opts);
  return write_beside(out_path, [&](py::object target) { feather.attr("write_feather")(table, target); });
}

}  // namespace qz7::py::arrow
