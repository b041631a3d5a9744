#include "readers/range/py_range_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/qcolumnar/cells.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "readers/common/learnt_blocks.h"
#include "readers/common/py_readers.h"
#include "readers/common/range_file.h"

namespace qz7::readers::py {


namespace {

class RangeReader {
 public:
  RangeReader(py::handle path_arg, py::handle fd_arg);

  py::object path, file_size, f, kind, streams, blocks_off, blocks_len, codec, meta, entries, header_bytes;

  py::bytes read_block(py::handle off_arg, py::handle clen_arg) {
    py::object off = steal(PyNumber_Index(off_arg.ptr())), clen = steal(PyNumber_Index(clen_arg.ptr()));
    const int64_t o = qz7::py::clamp_int(off), n = qz7::py::clamp_int(clen);
    // Values of any size: only those of 64 bits can lie inside the region.
    const bool small = py::int_(o).equal(off) && py::int_(n).equal(clen);
    if (!small || o < 0 || n < 0) {
      py::object end = steal(PyNumber_Add(off.ptr(), clen.ptr()));
      throw ValueError(block_range_message(qz7::py::text_of(off), qz7::py::text_of(end), blocks_len_));
    }
    sync_closed();
    std::string data;
    {
      py::gil_scoped_release nogil;
      data = blocks_->read(static_cast<u128>(o), static_cast<u128>(n));
    }
    return qz7::py::to_bytes(data);
  }

  void close() {
    f.attr("close")();
    blocks_->close();
  }

  py::object fields() const { return fields_of(footer().kind, codec, streams, &footer()); }

  py::object column_names() {
    const Footer& f = footer();
    if (f.kind == Kind::qjson) return fields();
    if (f.nrg == 0) return py::none();
    // Read once, and the reader's own as its footer is, as the in-memory reader reads
    // them: the names stay what the file's first blocks say, a lookup by name decodes
    // them once, and their blocks count in no answer's figures, so that naming the
    // columns adds no pass of its own to an answer (a whole scan reads each block once).
    if (!names_) {
      sync_closed();
      names_ = readers::py::table_names(f, block_fetch());
    }
    if (!*names_) return py::none();
    return text_list(**names_);
  }

  // Its blocks count in no answer's figures, as the names' do.
  py::object header_record() {
    sync_closed();
    return readers::py::header_record(footer(), block_fetch());
  }

  py::object resolve(py::handle col) {
    if (PyLong_Check(col.ptr())) return steal(PyNumber_Long(col.ptr()));
    py::str text = reference_text(col);
    if (py::object k = digit_reference(text)) return k;
    py::object got = column_names();
    py::list names = got.is_none() ? py::list() : py::list(got);
    const Py_ssize_t at = name_position(names, text, footer().kind == Kind::qjson);
    if (at >= 0) return py::int_(at);
    // An alias: c or C and a column number below the column count.
    if (py::object k = column_alias(text)) {
      const int below = PyObject_RichCompareBool(k.ptr(), qz7::py::int_from_u128(file_columns(footer())).ptr(), Py_LT);
      if (below < 0) throw py::error_already_set();
      if (below) return k;
    }
    PyErr_SetObject(PyExc_KeyError, py::str("unknown column/field " + repr_text(col)).ptr());
    throw py::error_already_set();
  }

  py::object coltype(py::handle col) {
    // The columns of the records when they are read (Footer::names), else the meta's.
    py::object types = footer().names.empty() ? py::object(meta[py::str("coltypes")]) : py::object(footer_->coltypes);
    py::object k = resolve(col);
    const size_t c = column_index(k, py::len(types));
    return types[py::int_(c)];
  }

  py::tuple column_cells(py::handle col) {
    py::object k = resolve(col);
    column_index(k, py::len(footer_->coltypes));
    sync_closed();
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::column_cells(footer(), footer_->streams, k, 1, &fetch);
  }

  void column_windows(py::handle col, py::handle see) {
    py::object k = resolve(col);
    sync_closed();
    const qcolumnar::BlockFetch fetch = counted_fetch();
    readers::py::column_windows(footer(), footer_->streams, k, 1, see, &fetch);
  }

  bool json_column(py::handle col) {
    py::object k = resolve(col);
    sync_closed();
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::json_column(*footer_, k, &fetch);
  }

  py::object temporal_column(py::handle col) {
    py::object k = resolve(col);
    sync_closed();
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::temporal_column(*footer_, footer_->streams, k, 1, &fetch);
  }

  py::object recorded_type(py::handle col) { return readers::py::recorded_type(*footer_, resolve(col)); }

  bool boolean_column(py::handle col) {
    py::object k = resolve(col);
    sync_closed();
    const qcolumnar::BlockFetch fetch = counted_fetch();
    return readers::py::boolean_column(*footer_, footer_->streams, k, &fetch);
  }

  py::tuple scan(py::handle where, py::handle select) { return scan_rows(where, select, false); }

  // A scan in which every stored line is a row: a first line the file records as its
  // header row, and each line stored verbatim with the fields it has (footer.h run_scan
  // with lines). A predicate column past every line's fields passes no row.
  py::tuple scan_lines(py::handle where, py::handle select) { return scan_rows(where, select, true); }

  // A scan of whole records (readers::py::scan_records).
  py::tuple scan_records(py::handle where) { return scan_rows(where, py::none(), false, true); }

  py::object not_searched() const { return qz7::py::int_from_u128(footer().not_searched); }
  py::object verbatim_lines() const { return qz7::py::int_from_u128(footer().verbatim_lines); }
  py::object lines_not_searched() {
    if (footer().kind == Kind::qjson) return verbatim_lines();
    return qz7::py::int_from_u128(footer().verbatim_lines - line_records()->lines_read);
  }

  // From now on _scan_lines reads the file as the segment of a table whose batches end
  // after each line of cuts ([first, last] pairs of line numbers): a record whose
  // quoted field closes in a later line of its batch is one row (segment_records).
  void join_records(py::handle cuts) {
    std::optional<qcolumnar::LineRanges> ranges = qz7::py::u64_pairs(cuts);
    if (!ranges || !qcolumnar::well_formed(*ranges)) throw py::value_error("batch ends are a list of [first, last] line numbers, ascending and apart");
    cuts_ = std::move(ranges);
    lines_.reset();
  }

  // A scan a few row groups at a time (readers::py::scan_batches), its stats counting
  // the bytes taken from the file as scan's do.
  py::object scan_batches(py::object self, py::handle where, py::handle select, bool records) {
    ScanArgs args = scan_args(where, records ? py::none() : select, nullptr);
    sync_closed();
    // The blocks the scan reads, each counted once.
    auto read = std::make_shared<Scanned>();
    BlockFile* blocks = blocks_.get();
    qcolumnar::BlockFetch fetch = [blocks, read](u128 off, u128 clen) {
      read->add(off, clen);
      return blocks->read(off, clen);
    };
    // What learning the scan's needs read counts in its figures, as scan's do.
    std::map<u128, u128> learnt = learnt_.take();
    StatsFinish finish = [this, read, learnt](py::dict& stats) {
      learnt_.give_back(learnt);
      u128 bytes = read->bytes;
      add_learnt(stats, bytes, &read->offsets);
      add_file_stats(stats, bytes);
    };
    return readers::py::scan_batches(std::move(self), footer(), args.coltypes, footer_->streams, args.preds,
                                     args.projection, 1, records, std::move(fetch), std::move(finish));
  }

  const Footer& footer() const { return footer_->footer; }

 private:
  // The lines of the file stored verbatim, each a row of its own fields (read once);
  // none for an NDJSON archive.
  const std::shared_ptr<const VerbatimRecords>& line_records() {
    if (!lines_ && footer().kind == Kind::qcolumnar) {
      py::object row_modes = bytes_stream(streams, "row_modes"), verbatim = verbatim_stream(streams);
      const std::string_view r = row_modes ? bytes_view(row_modes) : std::string_view();
      const std::string_view v = verbatim ? bytes_view(verbatim) : std::string_view();
      if (!cuts_) {
        py::gil_scoped_release nogil;
        lines_ = line_records_of(footer(), r, v);
        return lines_;
      }
      sync_closed();
      const std::string_view index = bytes_view(required_stream(streams, "index"));
      const uint64_t ceiling = readers::py::max_block_out();
      const BlockBytes block = [&](const IndexEntry& e) { return blocks_->read(e.off, e.clen); };
      py::gil_scoped_release nogil;
      lines_ = segment_records_of(footer(), r, v, index, *cuts_, block, ceiling);
    }
    return lines_;
  }

  // The predicates and projection of a scan, resolved, and the type table they go with.
  struct ScanArgs {
    py::dict preds;
    py::object coltypes, projection;
  };

  ScanArgs scan_args(py::handle where, py::handle select, const std::shared_ptr<const VerbatimRecords>& lines) {
    ScanArgs out;
    out.coltypes = footer_->coltypes;
    if (!where.is_none() && qz7::py::truthy(where)) {
      // Every line a row: a column past the table's names a field of the longer lines
      // (read as text), and one past every line's names a field no row has.
      const size_t ncols = columns(footer());
      const size_t cap = lines ? std::max(ncols, lines->widest) : 0;
      py::int_ past(cap);
      for (py::handle kv : py::reinterpret_borrow<py::object>(where).attr("items")()) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        py::object k = resolve(key);
        if (lines && PyLong_Check(k.ptr()) && PyObject_RichCompareBool(k.ptr(), past.ptr(), Py_GT) == 1) k = past;
        out.preds[k] = value;
      }
      if (lines && cap + 1 > ncols) {
        py::list wider(out.coltypes);
        for (size_t c = ncols; c <= cap; ++c) wider.append(py::int_(pushdown::T_TEXT));
        out.coltypes = wider;
      }
    }
    out.projection = py::none();
    if (!select.is_none()) {
      py::list cols;
      for (py::handle s : py::iter(select)) cols.append(resolve(s));
      out.projection = cols;
    }
    return out;
  }

  // The blocks read since the last scan to learn what the scan needed (a column's type)
  // count in its figures: they are what its answer decoded. A block the scan read
  // itself (scanned) is counted once, by the scan.
  void add_learnt(py::dict& stats, u128& block_bytes, const ReadOffsets* scanned) {
    const auto [blocks, bytes] = unscanned(learnt_.take(), scanned);
    stats["blocks_read"] = qz7::py::int_from_u128(qz7::py::u128_from_int(stats["blocks_read"]) + blocks);
    stats["bytes_read"] = qz7::py::int_from_u128(qz7::py::u128_from_int(stats["bytes_read"]) + bytes);
    block_bytes += bytes;
  }

  // What a scan's stats say of the file: its size, and the bytes read from it.
  void add_file_stats(py::dict& stats, u128 block_bytes) const {
    stats["total_block_bytes"] = py::int_(blocks_len_);
    stats["file_size"] = py::int_(file_size_);
    stats["file_bytes_read"] = py::int_(file_size_ - blocks_len_ + static_cast<uint64_t>(block_bytes));
    stats["block_bytes_read"] = qz7::py::int_from_u128(block_bytes);
  }

  py::tuple scan_rows(py::handle where, py::handle select, bool header_is_row, bool records = false) {
    const std::shared_ptr<const VerbatimRecords> lines = header_is_row ? line_records() : nullptr;
    const ScanArgs args = scan_args(where, select, lines);
    sync_closed();
    Scanned read;
    const qcolumnar::BlockFetch fetch = [&](u128 off, u128 clen) {
      read.add(off, clen);
      return blocks_->read(off, clen);
    };
    py::tuple result = records ? readers::py::scan_records(footer(), args.coltypes, footer_->streams, args.preds, 1,
                                                           &fetch)
                               : readers::py::scan(footer(), args.coltypes, footer_->streams, args.preds,
                                                   args.projection, 1, &fetch, header_is_row, lines);
    py::dict stats = result[1];
    u128 block_bytes = read.bytes;
    add_learnt(stats, block_bytes, &read.offsets);
    add_file_stats(stats, block_bytes);
    return result;
  }

  // A block fetch that counts what it reads, for the figures of the next scan.
  qcolumnar::BlockFetch counted_fetch() {
    return [this](u128 off, u128 clen) {
      std::string block = blocks_->read(off, clen);
      learnt_.add(off, clen);
      return block;
    };
  }

  // A read of blocks from the file that counts nothing.
  qcolumnar::BlockFetch block_fetch() {
    return [blocks = blocks_.get()](u128 off, u128 clen) { return blocks->read(off, clen); };
  }

  // A file closed through _f is closed for block reads too.
  void sync_closed() {
    if (!blocks_->closed() && qz7::py::truthy(f.attr("closed"))) blocks_->close();
  }

  std::optional<ScanFooter> footer_;
  std::shared_ptr<const VerbatimRecords> lines_;
  std::optional<qcolumnar::LineRanges> cuts_;  // join_records: where the batches end
  uint64_t file_size_ = 0, blocks_len_ = 0;
  std::optional<std::optional<std::vector<std::string>>> names_;  // column_names, once read
  LearntBlocks learnt_;  // read outside a scan since the last one
  std::unique_ptr<BlockFile> blocks_;
};

// A new descriptor for the open file fd refers to (the interpreter's OSError when it
// cannot be had).
int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return copy;
}

RangeReader::RangeReader(py::handle path_arg, py::handle fd_arg) {
  // Whatever of the file cannot be read as what it claims to be is damage.
  open_archive([&] {
    py::module_ self = py::module_::import("qz7_rangereader");
    py::module_ os = py::module_::import("os");
    path = py::reinterpret_borrow<py::object>(path_arg);
    // The file is opened once (or given open): its size and every read come from that
    // file, whatever its name holds meanwhile.
    py::object builtin_open = py::module_::import("builtins").attr("open");
    f = fd_arg.is_none() ? builtin_open(path_arg, "rb")
                         : builtin_open(duplicate(py::cast<int>(steal(PyNumber_Index(fd_arg.ptr())))), "rb");
    try {
      const int fd = py::cast<int>(f.attr("fileno")());
      file_size = os.attr("fstat")(fd).attr("st_size");
      file_size_ = py::cast<uint64_t>(file_size);
      // The reads go through a descriptor of the reader's own (see BlockFile).
      const std::string name = qz7::py::fs_path(path_arg);
      auto file = std::make_unique<InputFile>(duplicate(fd), name);
      std::optional<int> id;
      {
        py::gil_scoped_release nogil;
        id = read_codec_id(*file);
      }
      if (!id) raise_not_queryable(repr_text(path_arg) + " is not a QZ-7 file");
      const std::optional<Kind> k = kind_of_id(self.attr("CODEC_ID"), *id);
      if (!k) raise_not_queryable(repr_text(path_arg) + " is not a queryable (qcolumnar/qjson) file");
      kind = py::str(kind_name(*k));

      const uint64_t ceiling = qz7::py::backend_ceiling();
      RangeDirectory dir;
      {
        py::gil_scoped_release nogil;
        dir = read_directory(*file, file_size_, *k, ceiling, name);
      }
      py::dict s;
      for (auto& [stream, bytes] : dir.streams) {
        s[qz7::py::utf8_str_strict(stream)] = qz7::py::to_bytes(bytes);
        std::string().swap(bytes);
      }
      streams = s;
      blocks_off = dir.blocks_off ? py::object(py::int_(*dir.blocks_off)) : py::none();
      blocks_len_ = dir.blocks_len;
      blocks_len = py::int_(blocks_len_);
      blocks_ = std::make_unique<BlockFile>(std::move(file), dir.blocks_off, dir.blocks_len);

      codec = codec_for(self, *k);
      meta = codec.attr("_parse_meta")(required_stream(streams, "meta"));
      entries = codec.attr("_parse_index")(required_stream(streams, "index"), meta);
      // The directory keeps every payload, blocks included, inside the file.
      header_bytes = py::int_(file_size_ - blocks_len_);

      const BlockBytes block = [&](const IndexEntry& e) { return blocks_->read(e.off, e.clen); };
      footer_.emplace(*k, required_stream(s, "meta"), required_stream(s, "index"), bloom_stream(*k, s),
                      verbatim_stream(s), bytes_stream(s, "row_modes"), &block, bytes_stream(s, "template"));
      footer_->footer.unchecked = dir.unchecked;
    } catch (...) {
      f.attr("close")();
      throw;
    }
  });
}

}  // namespace

py::object read_uvarint(py::handle f) {
  py::object read = py::reinterpret_borrow<py::object>(f).attr("read");
  // Seven value bits a byte, least significant group first.
  std::vector<uint8_t> groups;
  while (true) {
    py::object got = read(1);
    const qz7::py::ByteView view(got);
    if (view.view().empty()) throw TruncatedVarint();
    const uint8_t b = static_cast<uint8_t>(view.view()[0]);
    groups.push_back(b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (groups.size() <= 9) {
    uint64_t v = 0;
    for (size_t i = 0; i < groups.size(); ++i) v |= static_cast<uint64_t>(groups[i]) << (7 * i);
    return py::int_(v);
  }
  // Any length: the groups packed into little-endian bytes for int.from_bytes.
  std::string le((groups.size() * 7 + 7) / 8, '\0');
  for (size_t i = 0; i < groups.size(); ++i) {
    for (size_t bit = 0; bit < 7; ++bit) {
      if (groups[i] >> bit & 1) {
        const size_t at = i * 7 + bit;
        le[at / 8] = static_cast<char>(static_cast<uint8_t>(le[at / 8]) | (1u << (at % 8)));
      }
    }
  }
  return py::module_::import("builtins").attr("int").attr("from_bytes")(qz7::py::to_bytes(le), "little");
}

void bind_range_reader(py::module_& m) {
  py::class_<RangeReader>(m, "RangeReader", py::dynamic_attr())
      .def(py::init<py::handle, py::handle>(), py::arg("path"), py::kw_only(), py::arg("fd") = py::none(),
           "Opens the queryable archive at path; with fd, an open descriptor of it, every read goes through a "
           "duplicate of that descriptor (the file that was opened, whatever path names now; path then only names "
           "it).")
      .def_readonly("path", &RangeReader::path)
      .def_readonly("file_size", &RangeReader::file_size)
      .def_readonly("_f", &RangeReader::f)
      .def_readonly("kind", &RangeReader::kind)
      .def_readonly("_streams", &RangeReader::streams)
      .def_property_readonly(
          "_unchecked", [](const RangeReader& r) { return r.footer().unchecked; },
          "What of the archive no checksum covers (\"the stream directory\", ...); empty when all is covered.")
      .def_readonly("_blocks_off", &RangeReader::blocks_off)
      .def_readonly("_blocks_len", &RangeReader::blocks_len)
      .def_readonly("_codec", &RangeReader::codec)
      .def_readonly("_meta", &RangeReader::meta)
      .def_readonly("_entries", &RangeReader::entries)
      .def_readonly("_header_bytes", &RangeReader::header_bytes)
      .def_property_readonly(
          "schema",
          [](const RangeReader& r) {
            return schema_dict(r.footer().kind, r.meta, r.blocks_off.is_none() ? std::nullopt
                                                                               : std::optional<uint64_t>(py::cast<uint64_t>(r.blocks_len)),
                               r.codec, r.streams, &r.footer());
          },
          "The schema mapping, as the in-memory reader gives it, built anew at every access.")
      .def_property_readonly(
          "_columns", [](const RangeReader& r) { return columns(r.footer()); },
          "How many columns a column index may name: the table's, or the columns of an NDJSON file's records.")
      .def("_read_block", &RangeReader::read_block, py::arg("off"), py::arg("clen"),
           "The clen bytes at offset off of the blocks payload, read from the file.")
      .def("close", &RangeReader::close, "Closes the file; closing again does nothing.")
      .def("fields", &RangeReader::fields, "The field names of an NDJSON file; None for a table.")
      .def("column_names", &RangeReader::column_names,
           "The field names, or the table's column names as its header row gives them (None without one).")
      .def("_header_record", &RangeReader::header_record, readers::py::kHeaderRecordDoc)
      .def("resolve", &RangeReader::resolve, py::arg("col"),
           "The column index of an integer, a text of digits, a column name or an alias c<N>.")
      .def("coltype", &RangeReader::coltype, py::arg("col"),
           "The type code (0 text, 1 integer, 2 decimal) of a column.")
      .def("_column_windows", &RangeReader::column_windows, py::arg("col"), py::arg("see"),
           readers::py::kColumnWindowsDoc)
      .def("_column_cells", &RangeReader::column_cells, py::arg("col"),
           "Every cell of column col over every row of the file, compactly: (data, ends, values, json), data "
           "the cells back to back, ends where each ends (little-endian 64-bit), values whether they are a "
           "table's CSV values, json whether they are NDJSON value texts.")
      .def("scan", &RangeReader::scan, py::arg("where") = py::none(), py::arg("select") = py::none(),
           "(rows, stats): the rows passing where, cut to select, reading only the blocks they need; stats also "
           "count the bytes taken from the file.")
      .def(
          "_scan_batches",
          [](py::object self, py::handle where, py::handle select, bool records) {
            return self.cast<RangeReader&>().scan_batches(self, where, select, records);
          },
          py::arg("where") = py::none(), py::arg("select") = py::none(), py::kw_only(), py::arg("records") = false,
          readers::py::kScanBatchesDoc)
      .def("_scan_records", &RangeReader::scan_records, py::arg("where") = py::none(),
           "scan of whole records (an NDJSON file's, or a table's whose cells are CSV fields): rows of one cell, each "
           "record's text as the file holds it.")
      .def("_scan_lines", &RangeReader::scan_lines, py::arg("where") = py::none(), py::arg("select") = py::none(),
           "scan, in which every stored line is a row (the lines of an appendable table's segment): a first line "
           "the file records as its header row, and each line of another number of fields, with the fields it "
           "has (a column past them is None; without select, all of them).")
      .def_property_readonly("_json_columns", [](RangeReader& r) { return json_columns(r.footer()); },
                             "The columns of keys of NDJSON records that hold an object in some records and another "
                             "value in others, whose values are JSON texts.")
      .def("_json_column", &RangeReader::json_column, py::arg("col"),
           "Whether the values of a column leave as JSON texts, as DuckDB's read_json types a field whose values "
           "mix kinds (learnt once, from the column's values).")
      .def("_temporal_column", &RangeReader::temporal_column, py::arg("col"),
           "The type of a column of NDJSON values that are all dates or timestamps, as DuckDB's read_json types a "
           "field of such strings: (type name, format), or None (learnt once, from the column's values).")
      .def("_recorded_type", &RangeReader::recorded_type, py::arg("col"), readers::py::kRecordedTypeDoc)
      .def("_boolean_column", &RangeReader::boolean_column, py::arg("col"), readers::py::kBooleanColumnDoc)
      .def("_join_records", &RangeReader::join_records, py::arg("cuts"),
           "_scan_lines then reads the file as a table's segment whose batches end after each line of cuts "
           "([first, last] pairs of line numbers, ascending): the lines of a record whose quoted field closes in a "
           "later line of its batch are one row, and a record still open where its batch ends leaves each line a "
           "row.")
      .def_property_readonly("_not_searched", &RangeReader::not_searched,
                             "The number of rows stored verbatim, which no scan tests.")
      .def_property_readonly("_verbatim_lines", &RangeReader::verbatim_lines,
                             "The number of stored lines, blank ones included, that are no structured row.")
      .def_property_readonly("_lines_not_searched", &RangeReader::lines_not_searched,
                             "The number of stored lines that _scan_lines answers as no row.");
}

}  // namespace qz7::readers::py
