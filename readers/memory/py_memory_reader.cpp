#include "readers/memory/py_memory_reader.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/qcolumnar/block_codec.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "readers/common/checks.h"
#include "readers/common/learnt_blocks.h"
#include "readers/common/py_readers.h"

namespace qz7::readers::py {


namespace {

class MemoryReader {
 public:
  explicit MemoryReader(py::handle path_arg);

  py::object path, kind, streams, codec, meta, entries;

  py::dict schema() const {
    return schema_dict(footer().kind, meta, blocks_ ? std::optional<uint64_t>(blocks_->size()) : std::nullopt, codec,
                       streams, &footer());
  }

  py::object fields() const { return fields_of(footer().kind, codec, streams, &footer()); }

  py::object column_names() const {
    const Footer& f = footer();
    if (f.kind == Kind::qjson) return fields();
    if (f.nrg == 0 || f.ncols == 0) return py::none();
    if (!blocks_) throw MissingStream("blocks");
    // Read once, and the reader's own as its footer is: the names stay what the file's
    // first blocks say, and their blocks count in no answer's figures, so that naming
    // the columns adds no pass of its own to an answer (a whole scan reads each block
    // once).
    if (!names_) names_ = readers::py::table_names(f, block_fetch());
    if (!*names_) return py::none();
    return text_list(**names_);
  }

  // Its blocks count in no answer's figures, as the names' do.
  py::object header_record() const {
    if (!blocks_) return py::none();
    return readers::py::header_record(footer(), block_fetch());
  }

  py::object resolve(py::handle col) const {
    if (PyLong_Check(col.ptr())) return py::reinterpret_borrow<py::object>(col);
    if (py::object k = digit_reference(reference_text(col))) return k;
    return resolve_by_names(col, column_names(), columns(footer()), footer().kind == Kind::qjson);
  }

  py::object column_bounds(py::handle col) const {
    const size_t c = column_index(col, columns(footer()));
    const auto b = readers::column_bounds(footer(), c);
    if (!b) return py::none();
    return py::make_tuple(qz7::py::int_from_i128(b->first), qz7::py::int_from_i128(b->second));
  }

  py::object coltype(py::handle col) const {
    return footer_->coltypes[py::int_(column_index(resolve(col), columns(footer())))];
  }

  bool is_monotonic(py::handle col) const {
    return readers::is_monotonic(footer(), column_index(col, columns(footer())));
  }

  py::tuple column_cells(py::handle col) const {
    py::object k = resolve(col);
    column_index(k, columns(footer()));
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::column_cells(footer(), footer_->streams, k, readers::py::decode_workers(), fetched(fetch));
  }

  void column_windows(py::handle col, py::handle see) const {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    readers::py::column_windows(footer(), footer_->streams, k, readers::py::decode_workers(), see, fetched(fetch));
  }

  bool json_column(py::handle col) const {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::json_column(*footer_, k, fetched(fetch));
  }

  py::object temporal_column(py::handle col) const {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::temporal_column(*footer_, footer_->streams, k, readers::py::decode_workers(),
                                        fetched(fetch));
  }

  py::object recorded_type(py::handle col) { return readers::py::recorded_type(*footer_, resolve(col)); }

  bool boolean_column(py::handle col) const {
    py::object k = resolve(col);
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::boolean_column(*footer_, footer_->streams, k, fetched(fetch));
  }

  py::tuple scan(py::handle where, py::handle select) const {
    Scanned read;
    const qcolumnar::BlockFetch fetch = scanned_fetch(read);
    return with_learnt(readers::py::scan(footer(), footer_->coltypes, footer_->streams, where, select,
                                         readers::py::decode_workers(), fetched(fetch)),
                       read);
  }

  py::object scan_batches(py::object self, py::handle where, py::handle select, bool records) const {
    // What learning the scan's needs read counts in its figures, as scan's do; a block
    // the scan reads again counts once.
    auto read = std::make_shared<Scanned>();
    std::map<u128, u128> learnt = learnt_.take();
    readers::py::StatsFinish finish = [this, read, learnt](py::dict& stats) {
      learnt_.give_back(learnt);
      add_learnt(stats, *read);
    };
    qcolumnar::BlockFetch fetch;
    if (blocks_)
      fetch = [read, whole = block_fetch()](u128 off, u128 clen) {
        read->add(off, clen);
        return whole(off, clen);
      };
    return readers::py::scan_batches(std::move(self), footer(), footer_->coltypes, footer_->streams, where, select,
                                     readers::py::decode_workers(), records, std::move(fetch), std::move(finish));
  }

  py::tuple scan_records(py::handle where) const {
    Scanned read;
    const qcolumnar::BlockFetch fetch = scanned_fetch(read);
    return with_learnt(readers::py::scan_records(footer(), footer_->coltypes, footer_->streams, where,
                                                 readers::py::decode_workers(), fetched(fetch)),
                       read);
  }

  py::tuple time_range(py::handle col, py::handle lo, py::handle hi, py::handle select) const {
    py::dict where;
    where[col] = py::make_tuple(lo, hi);
    py::tuple result = scan(where, select);
    py::dict stats = result[1];
    stats["monotonic"] = py::bool_(is_monotonic(col));
    return result;
  }

  const Footer& footer() const { return footer_->footer; }

 private:
  // A fetch of blocks from the blocks stream that counts them, for the figures of the
  // next scan: the blocks read outside a scan to learn a column's type are what its
  // answer decoded too. Safe to call from several threads at once.
  qcolumnar::BlockFetch counted_fetch() const {
    return [this, fetch = block_fetch()](u128 off, u128 clen) {
      std::string block = fetch(off, clen);
      learnt_.add(off, clen);
      return block;
    };
  }
  // A fetch of blocks from the blocks stream for a scan, which notes each in read. Safe
  // to call from several threads at once.
  qcolumnar::BlockFetch scanned_fetch(Scanned& read) const {
    return [&read, fetch = block_fetch()](u128 off, u128 clen) {
      read.add(off, clen);
      return fetch(off, clen);
    };
  }
  // A fetch of blocks from the blocks stream that counts nothing. Safe to call from
  // several threads at once.
  qcolumnar::BlockFetch block_fetch() const {
    const std::string_view blocks = blocks_ ? *blocks_ : std::string_view();
    return [blocks](u128 off, u128 clen) {
      IndexEntry e;
      e.off = off;
      e.clen = clen;
      return std::string(qcolumnar::block_range(blocks, e));
    };
  }
  // fetch, for a file with a blocks stream; none without one (nothing to count).
  const qcolumnar::BlockFetch* fetched(const qcolumnar::BlockFetch& fetch) const { return blocks_ ? &fetch : nullptr; }

  // The (rows, stats) of a scan with the blocks read since the last one counted in,
  // those the scan read itself (read) once.
  py::tuple with_learnt(py::object answer, const Scanned& read) const {
    py::tuple result = py::reinterpret_borrow<py::tuple>(answer);
    py::dict stats = result[1];
    add_learnt(stats, read);
    return result;
  }
  void add_learnt(py::dict& stats, const Scanned& read) const {
    const auto [blocks, bytes] = unscanned(learnt_.take(), &read.offsets);
    stats["blocks_read"] = py::object(stats["blocks_read"]) + qz7::py::int_from_u128(blocks);
    stats["bytes_read"] = py::object(stats["bytes_read"]) + qz7::py::int_from_u128(bytes);
  }

  std::optional<ScanFooter> footer_;
  // The blocks stream, held so its view stays valid without the GIL.
  py::object held_blocks_;
  std::optional<std::string_view> blocks_;
  mutable LearntBlocks learnt_;  // read outside a scan since the last one
  mutable std::optional<std::optional<std::vector<std::string>>> names_;  // column_names, once read
};

// streams[name] as a bytes object held by the caller, or a null object.
py::object stream_or_null(py::dict streams, const char* name) {
  PyObject* v = PyDict_GetItemString(streams.ptr(), name);
  if (!v || !PyBytes_Check(v)) return py::object();
  return py::reinterpret_borrow<py::object>(v);
}

MemoryReader::MemoryReader(py::handle path_arg) {
  // Whatever of the file cannot be read as what it claims to be is damage.
  open_archive([&] {
    py::module_ self = py::module_::import("qz7reader");
    const std::string file = qz7::py::fs_path(path_arg);
    std::string blob;
    {
      py::gil_scoped_release nogil;
      blob = read_file(file);
    }
    const Kind k = queryable_kind(self.attr("CODEC_ID"), blob, path_arg);
    path = py::reinterpret_borrow<py::object>(path_arg);
    kind = py::str(kind_name(k));
    CheckedDirectory dir;
    {
      py::gil_scoped_release nogil;
      dir = checked_directory(blob, k);
      for (const container::StreamRef& ref : dir.refs)
        if (ref.name == "verbatim")
          check_verbatim_room(ref, std::string_view(blob).substr(static_cast<size_t>(ref.offset),
                                                                 static_cast<size_t>(ref.length)),
                              file);
    }
    py::dict unpacked = qz7::py::unpack_view(blob, 5);
    streams = unpacked;
    codec = codec_for(self, k);
    meta = codec.attr("_parse_meta")(required_stream(streams, "meta"));
    entries = codec.attr("_parse_index")(required_stream(streams, "index"), meta);

    if ((held_blocks_ = stream_or_null(unpacked, "blocks"))) blocks_ = bytes_view(held_blocks_);
    const BlockBytes block = blocks_in(blocks_ ? *blocks_ : std::string_view());
    footer_.emplace(k, stream_or_null(unpacked, "meta"), stream_or_null(unpacked, "index"),
                    bloom_stream(k, unpacked), verbatim_stream(unpacked), bytes_stream(unpacked, "row_modes"), &block,
                    bytes_stream(unpacked, "template"));
    // A query finds no blocks stream as an empty one.
    footer_->streams.blocks = blocks_ ? *blocks_ : std::string_view();
    footer_->footer.unchecked = unchecked_text(dir);
  });
}

}  // namespace

void bind_memory_reader(py::module_& m) {
  py::class_<MemoryReader>(m, "QZ7Reader", py::dynamic_attr())
      .def(py::init<py::handle>(), py::arg("path"))
      .def_readonly("path", &MemoryReader::path)
      .def_readonly("kind", &MemoryReader::kind)
      .def_readonly("_streams", &MemoryReader::streams)
      .def_property_readonly(
          "_unchecked", [](const MemoryReader& r) { return r.footer().unchecked; },
          "What of the archive no checksum covers (\"the stream directory\", ...); empty when all is covered.")
      .def_readonly("_codec", &MemoryReader::codec)
      .def_readonly("_meta", &MemoryReader::meta)
      .def_readonly("_entries", &MemoryReader::entries)
      .def_property_readonly("schema", &MemoryReader::schema, "The schema mapping, built anew at every access.")
      .def("fields", &MemoryReader::fields, "The field names of an NDJSON file; None for a table.")
      .def("column_names", &MemoryReader::column_names,
           "The names usable in queries: the field names, or the table's header row names (None without one).")
      .def("_header_record", &MemoryReader::header_record, readers::py::kHeaderRecordDoc)
      .def("resolve", &MemoryReader::resolve, py::arg("col"),
           "The column index of an integer, a text of digits or a column name.")
      .def("column_bounds", &MemoryReader::column_bounds, py::arg("col"),
           "(min, max) of an integer column from the zone maps, or None.")
      .def_property_readonly(
          "_columns", [](const MemoryReader& r) { return columns(r.footer()); },
          "How many columns a column index may name: the table's, or the columns of an NDJSON file's records.")
      .def_property_readonly("_json_columns", [](const MemoryReader& r) { return json_columns(r.footer()); },
                             "The columns of keys of NDJSON records that hold an object in some records and another "
                             "value in others, whose values are JSON texts.")
      .def("_json_column", &MemoryReader::json_column, py::arg("col"),
           "Whether the values of a column leave as JSON texts, as DuckDB's read_json types a field whose values "
           "mix kinds (learnt once, from the column's values).")
      .def("_temporal_column", &MemoryReader::temporal_column, py::arg("col"),
           "The type of a column of NDJSON values that are all dates or timestamps, as DuckDB's read_json types a "
           "field of such strings: (type name, format), or None (learnt once, from the column's values).")
      .def("_recorded_type", &MemoryReader::recorded_type, py::arg("col"), readers::py::kRecordedTypeDoc)
      .def("_boolean_column", &MemoryReader::boolean_column, py::arg("col"), readers::py::kBooleanColumnDoc)
      .def("coltype", &MemoryReader::coltype, py::arg("col"),
           "The type code of a column (an integer, a text of digits or a column name).")
      .def("is_monotonic", &MemoryReader::is_monotonic, py::arg("col"),
           "Whether an integer column is sorted at row-group granularity.")
      .def("_column_windows", &MemoryReader::column_windows, py::arg("col"), py::arg("see"),
           readers::py::kColumnWindowsDoc)
      .def("_column_cells", &MemoryReader::column_cells, py::arg("col"),
           "Every cell of column col over every row of the file, compactly: (data, ends, values, json), data "
           "the cells back to back, ends where each ends (little-endian 64-bit), values whether they are a "
           "table's CSV values, json whether they are NDJSON value texts.")
      .def("scan", &MemoryReader::scan, py::arg("where") = py::none(), py::arg("select") = py::none(),
           "(rows, stats) of the structured rows passing every predicate of where, cut to the columns of select.")
      .def(
          "_scan_batches",
          [](py::object self, py::handle where, py::handle select, bool records) {
            return self.cast<const MemoryReader&>().scan_batches(self, where, select, records);
          },
          py::arg("where") = py::none(), py::arg("select") = py::none(), py::kw_only(), py::arg("records") = false,
          readers::py::kScanBatchesDoc)
      .def("_scan_records", &MemoryReader::scan_records, py::arg("where") = py::none(),
           "scan of whole records (an NDJSON file's, or a table's whose cells are CSV fields): rows of one cell, each "
           "record's text as the file holds it.")
      .def("time_range", &MemoryReader::time_range, py::arg("col"), py::arg("lo"), py::arg("hi"),
           py::arg("select") = py::none(), "A scan with the one range lo..hi on col; stats also say 'monotonic'.");
}

const std::string_view kReaderUsage = "usage: qz7-tool qz7reader FILE";

int reader_main(py::handle argv) {
  py::list args = qz7::py::cli_args(argv);
  if (args.empty()) {
    qz7::py::print_err(kReaderUsage);
    return 2;
  }
  // An archive read from a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy.
  qz7::py::StreamInputs streams;
  py::object reader = py::module_::import("qz7reader").attr("QZ7Reader")(streams.once(args[0]));
  qz7::py::print_out("schema: " + qz7::py::text_of(reader.attr("schema")));
  return 0;
}

}  // namespace qz7::readers::py
