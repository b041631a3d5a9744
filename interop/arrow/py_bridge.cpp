#include "interop/arrow/py_bridge.h"

#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"

namespace qz7::py::arrow {

using namespace pybind11::literals;

namespace {

py::object own(const char* name) { return py::module_::import("qz7_arrow").attr(name); }

py::object table_of(py::handle path, const py::kwargs& opts) {
  return own("to_arrow")(py::reinterpret_borrow<py::object>(path), **opts);
}

// The read options of a bridge function, as to_arrow takes them: a keyword it does not
// know is its TypeError, raised by the call of to_arrow that follows.
bool only_read_options(const py::kwargs& opts) {
  for (auto item : opts) {
    const std::string key = text_of(item.first);
    if (key != "columns" && key != "where" && key != "names" && key != "types") return false;
  }
  return true;
}

// The archive's table made a run of row groups at a time (qz7_duckdb._runs_of), when
// read_qz7 would not read it whole within the memory budget beside what keeper keeps
// ("batches", "table", "frame"); nullopt when it would, or when opts holds a keyword
// to_arrow refuses. A table of which not even a run fits is refused: MemoryError naming
// its size and the budget.
std::optional<py::object> table_in_runs(py::handle path, const py::kwargs& opts, const char* keeper,
                                        const char* into = nullptr) {
  if (!only_read_options(opts)) return std::nullopt;
  py::object stream = py::module_::import("qz7_duckdb")
                          .attr("_runs_of")(py::reinterpret_borrow<py::object>(path), keeper,
                                            into ? py::object(py::str(into)) : py::object(py::none()), **opts);
  if (stream.is_none()) return std::nullopt;
  return stream;
}

// The reader of a stream's record batches.
py::object batch_reader(py::handle stream) {
  return py::module_::import("pyarrow").attr("RecordBatchReader").attr("from_stream")(stream);
}

// Runs close() of a resource whose scope a failure is leaving: the failure goes on,
// whatever the close says.
void close_after_failure(py::handle resource) {
  try {
    resource.attr("close")();
  } catch (py::error_already_set&) {
  }
}

void refuse_own_input(py::handle path, py::handle out_path) { refuse_output_over_input(path, out_path); }

// Writes through write(target), target the temporary file beside out_path, and renames
// it over out_path; returns os.path.getsize(out_path). A stream (a pipe, a device,
// /dev/stdout), where the writers cannot tell or seek, gets the bytes of a temporary
// file of the run (in tempfile's folder) the export was written to, then removed: the
// bytes it was sent.
template <class Write>
py::object write_beside(py::handle out_path, Write write) {
  AtomicFile file(fs_path(out_path));
  if (!file.temp_path().empty()) {
    write(py::object(fs_str(file.temp_path())));
    file.commit();
    return py::module_::import("os.path").attr("getsize")(out_path);
  }
  RunTempFile scratch(temp_dir(), ".export");
  scratch.close();
  write(py::object(fs_str(scratch.path())));
  {
    py::gil_scoped_release nogil;
    InputFile written(scratch.path());
    std::string piece(size_t{1} << 20, '\0');
    while (const size_t n = written.read_some(piece.data(), piece.size())) file.write(std::string_view(piece.data(), n));
    file.commit();
  }
  return py::int_(file.written());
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
  py::kwargs opts;
  opts["columns"] = columns;
  opts["where"] = where;
  opts["names"] = names;
  opts["types"] = types;
  if (std::optional<py::object> stream = table_in_runs(path, opts, "table")) {
    py::object table = batch_reader(*stream).attr("read_all")();
    if (truthy(with_stats)) return py::make_tuple(table, stream->attr("_stats")());
    return table;
  }
  std::vector<py::object> result = unpack_exact(
      own("read_qz7")(path, "columns"_a = columns, "where"_a = where, "names"_a = names, "types"_a = types), 2);
  if (truthy(with_stats)) return py::make_tuple(result[0], result[1]);
  return result[0];
}

// The table of a dataframe: the table read_qz7 reads whole, or made a run of row
// groups at a time when that leaves room for the dataframe too.
py::object frame_table(py::handle path, const py::kwargs& opts, const char* into) {
  if (std::optional<py::object> stream = table_in_runs(path, opts, "frame", into))
    return batch_reader(*stream).attr("read_all")();
  return table_of(path, opts);
}

py::object to_pandas(py::handle path, py::kwargs opts) {
  return frame_table(path, opts, "a pandas DataFrame").attr("to_pandas")();
}

py::object to_polars(py::handle path, py::kwargs opts) {
  py::module_ polars = py::module_::import("polars");
  return polars.attr("from_arrow")(frame_table(path, opts, "a Polars DataFrame"));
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

// Opens sink for writing, makes its writer with open_writer(sink), hands the writer to
// write, and closes both; on a failure both are closed and the failure goes on.
template <class Open, class Write>
void write_through(py::handle target, Open open_writer, Write write) {
  py::object sink = py::module_::import("pyarrow").attr("OSFile")(target, "wb");
  try {
    py::object writer = open_writer(sink);
    try {
      write(writer);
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
}

py::object write_ipc(py::handle path, py::handle out_path, py::kwargs opts) {
  py::module_::import("pyarrow");
  py::module_ ipc = py::module_::import("pyarrow.ipc");
  refuse_own_input(path, out_path);
  // Larger than the budget lets it be read whole: written a run of row groups at a time.
  if (std::optional<py::object> stream = table_in_runs(path, opts, "batches")) {
    py::object batches = batch_reader(*stream);
    return write_beside(out_path, [&](py::object target) {
      write_through(
          target, [&](py::handle sink) { return ipc.attr("new_stream")(sink, batches.attr("schema")); },
          [&](py::handle writer) {
            for (py::handle batch : batches) writer.attr("write_batch")(batch);
          });
    });
  }
  py::object table = table_of(path, opts);
  py::object schema = table.attr("schema");
  return write_beside(out_path, [&](py::object target) {
    write_through(
        target, [&](py::handle sink) { return ipc.attr("new_stream")(sink, schema); },
        [&](py::handle writer) { writer.attr("write_table")(table); });
  });
}

py::object write_feather(py::handle path, py::handle out_path, py::kwargs opts) {
  py::module_ feather = py::module_::import("pyarrow.feather");
  refuse_own_input(path, out_path);
  if (std::optional<py::object> stream = table_in_runs(path, opts, "batches")) {
    // A Feather file as write_feather writes it by default: the Arrow IPC file format,
    // its buffers compressed with lz4 where the library has it. The batches are
    // compressed on this thread: the library's threads would hold a batch's compressed
    // buffers each.
    py::module_ pyarrow = py::module_::import("pyarrow");
    py::module_ ipc = py::module_::import("pyarrow.ipc");
    const bool lz4 = truthy(pyarrow.attr("Codec").attr("is_available")("lz4_frame"));
    py::object options = ipc.attr("IpcWriteOptions")(
        "compression"_a = lz4 ? py::object(py::str("lz4")) : py::none(), "use_threads"_a = false);
    py::object batches = batch_reader(*stream);
    return write_beside(out_path, [&](py::object target) {
      write_through(
          target,
          [&](py::handle sink) { return ipc.attr("new_file")(sink, batches.attr("schema"), "options"_a = options); },
          [&](py::handle writer) {
            for (py::handle batch : batches) writer.attr("write_batch")(batch);
          });
    });
  }
  py::object table = table_of(path, opts);
  return write_beside(out_path, [&](py::object target) { feather.attr("write_feather")(table, target); });
}

}  // namespace qz7::py::arrow
