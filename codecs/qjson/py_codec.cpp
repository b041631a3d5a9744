/*
 * Lets Python run the NDJSON encoder and decoder: arguments become C++ options and views, the
 * heavy work runs with the GIL released, and the results become dicts, lists and bytes. The three
 * encodes take their settings from encode_options and their statistics from stats_of. Both whole
 * decodes share run_decode, which loads one Decoder in a fixed order, plans the output size, lets
 * the caller allocate it and then fills it; decode_pieces instead reads blocks from a file and
 * hands the output to a callback. The class is assembled at the end from these free functions,
 * with its settings kept as plain Python attributes.
 */
#include "codecs/qjson/py_codec.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/py_blocks.h"
#include "codecs/qcolumnar/py_common.h"
#include "codecs/qcolumnar/py_layout.h"
#include "codecs/qjson/decoder.h"
#include "codecs/qjson/encoder.h"
#include "codecs/qjson/layout.h"
#include "codecs/qjson/py_query.h"
#include "framework/container/format.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/class_builder.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"

namespace qz7::qjson::py {
namespace {

namespace qcpy = qz7::qcolumnar::py;
using qz7::py::method;
using qz7::py::static_method;
using qcpy::truthy;

// Names listed in the encode counts ("fields"); "paths" always holds every name.
constexpr size_t kListedFields = 12;

// The default is looked up through self, so a subclass can replace it with its own
// default_row_group. The value is stored as given; encode_options checks it when an encode starts.
void init(py::handle self, py::handle row_group) {
  self.attr("row_group") =
      truthy(row_group) ? py::reinterpret_borrow<py::object>(row_group) : py::object(self.attr("default_row_group"));
  self.attr("stored_streams") = py::make_tuple("blocks");
}

// Builds Python objects, so callers run it only after the scope that released the GIL has ended.
// When both flags are set, the array reason wins.
py::dict stats_of(const EncodeResult& r) {
  py::dict d = qcpy::encode_counts(r);
  py::list fields;
  for (size_t c = 0; c < r.fields.size() && c < kListedFields; ++c) fields.append(qz7::py::latin1_str(r.fields[c]));
  d["fields"] = fields;
  // Present only when no query can reach a record: the compressor says so.
  if (r.records_in_one_array) d["not_queryable"] = py::str("its records are inside one JSON array on a line");
  else if (r.lines_not_records) d["not_queryable"] = py::str("its lines are not whole JSON records");
  return d;
}

// Options, limit and path are all converted first, because no Python object may be touched once
// the GIL is released.
py::tuple encode(py::handle self, py::handle input_path, py::handle max_lines, py::handle row_group) {
  const EncodeOptions o = encode_options(self, row_group);
  const std::optional<uint64_t> limit = line_limit(max_lines, "qjson");
  const std::string path = qz7::py::fs_path(input_path);
  EncodeResult r;
  std::string raw;
  {
    py::gil_scoped_release nogil;
    raw = read_file(path);
    Lines lines = split_lines(raw);
    // With max_lines 2 and a file of 5 lines, the list is cut to 2 and the returned bytes are
    // those of the 2 lines; a limit of 5 or more takes the other branch and returns the whole
    // file.
    if (limit && *limit < lines.lines.size()) {
      lines.lines.resize(static_cast<size_t>(*limit));
      std::string covered = covered_bytes(lines.lines, lines.trailing_nl);
      r = qjson::encode_lines(lines.lines, lines.trailing_nl, o);
      // The swap waits until encode_lines has returned, so raw stays unchanged while the lines cut
      // from it are in use.
      raw.swap(covered);
    } else {
      r = qjson::encode_lines(lines.lines, lines.trailing_nl, o);
    }
  }
  return py::make_tuple(qz7::py::to_dict(r.streams), stats_of(r), qz7::py::to_bytes(raw));
}

// Hands over only the path, so the file's bytes are never held here and the third item is None
// where encode returns them.
py::tuple encode_streaming(py::handle self, py::handle input_path, py::handle row_group) {
  const EncodeOptions o = encode_options(self, row_group);
  const std::string path = qz7::py::fs_path(input_path);
  EncodeResult r;
  {
    py::gil_scoped_release nogil;
    r = qjson::encode_file_streaming(path, o);
  }
  py::dict stats = stats_of(r);
  stats["streaming"] = py::bool_(true);
  return py::make_tuple(qz7::py::to_dict(r.streams), stats, py::none());
}

py::tuple encode_bounded(py::handle self, py::handle input_path, py::handle blocks_path, py::handle group_bytes,
                         py::handle side_limit, py::handle workers) {
  // None makes the codec's own row_group the starting value for the rows per group.
  EncodeOptions o = encode_options(self, py::none());
  o.group_bytes = qcpy::size_arg(group_bytes);
  o.side_limit = qcpy::size_arg(side_limit);
  const int64_t w = qz7::py::clamp_int(workers);
  // The argument can only lower the thread count: with 8 configured, 3 gives 3, 20 leaves 8, and 0
  // or -2 gives 1.
  if (w < o.workers) o.workers = w < 1 ? 1 : w;
  const std::string path = qz7::py::fs_path(input_path), spill = qz7::py::fs_path(blocks_path);
  EncodeResult r;
  uint64_t written = 0;
  {
    py::gil_scoped_release nogil;
    OutputFile out(spill);
    // Called from inside the encode, where the GIL is released: the write needs no GIL, and the
    // signal check takes it briefly. The lambda refers to out, which dies before o does, so the
    // sink must not be called after this scope.
    o.block_sink = [&](std::string_view block) {
      out.write(block);
      written += block.size();
      // A stop asked for while the blocks are made ends the encode.
      py::gil_scoped_acquire gil;
      qz7::py::check_signals();
    };
    r = qjson::encode_file_streaming(path, o);
    out.close();
  }
  py::dict stats = stats_of(r);
  stats["streaming"] = py::bool_(true);
  // The sum of the block sizes seen by the sink: blocks of 100 and 50 bytes give 150. The streams
  // do not hold these blocks, so a reader needs this length to find them in the file.
  return py::make_tuple(qz7::py::to_dict(r.streams), stats, py::int_(written));
}

void decode_pieces(py::handle, py::handle streams, py::handle blocks_path, py::handle offset, py::handle length,
                   py::handle sink) {
  // The lookup stays in scope for the whole decode, since the streams are used as views and not
  // copied. "blocks" is not asked for here, because the blocks come from the file.
  qz7::py::StreamLookup lookup(streams);
  Decoder decoder(lookup.require("meta"));
  decoder.read_template(lookup.require("template"));
  decoder.read_index(lookup.require("index"));
  if (auto tails = lookup.find("tails")) decoder.read_tails(*tails);
  const std::string_view verbatim = lookup.require("verbatim");
  const std::string_view row_modes = lookup.require("row_modes");
  const uint64_t ceiling = qcpy::max_block_out();
  const InputFile file(qz7::py::fs_path(blocks_path));
  const qcolumnar::BlockReader read =
      qcolumnar::blocks_in_file(file, qcpy::size_arg(offset), qcpy::size_arg(length));
  // Declared last and so destroyed first: the GIL is held again before the objects above, which
  // may refer to Python buffers, are torn down, also when an exception passes through.
  py::gil_scoped_release nogil;
  decoder.decode_pieces(read, verbatim, row_modes, ceiling, [&](std::string_view piece) {
    // Pieces arrive while the GIL is released, so it is taken again before a bytes object is made
    // and the callback runs. The callback's return value is dropped.
    py::gil_scoped_acquire gil;
    sink(qz7::py::to_bytes(piece));
  });
}

// In Latin-1 each byte is one character, so no name can fail to decode; a name holding the UTF-8
// bytes C3 A9 shows two characters, not é.
py::list names_list(const std::vector<std::string>& names) {
  py::list out;
  for (const std::string& n : names) out.append(qz7::py::latin1_str(n));
  return out;
}

// The counts can be wider than 64 bits as read, so they go through the u128 conversion. The
// trailing byte is shown as the stored number, not as a bool.
py::dict meta_dict(const Meta& m) {
  py::dict d;
  d["nlines"] = qcpy::int_from_u128(m.nlines);
  d["trailing"] = py::int_(m.trailing);
  d["ncols"] = qcpy::int_from_u128(m.ncols);
  d["rg"] = qcpy::int_from_u128(m.rg);
  d["n_struct"] = qcpy::int_from_u128(m.n_struct);
  d["nrg"] = qcpy::int_from_u128(m.nrg);
  d["coltypes"] = qcpy::coltypes_list(m.coltypes);
  // Present only in a meta with the path record.
  if (m.paths) d["paths"] = names_list(*m.paths);
  return d;
}

py::dict parse_meta_py(py::handle meta) {
  const qz7::py::ByteView view(meta);
  return meta_dict(parse_meta(view.view()));
}

// parse_texts returns views into data, so the caller must keep its buffer until the list of new
// strings is complete.
py::list texts_list(std::string_view data) {
  py::list out;
  for (std::string_view t : parse_texts(data)) out.append(qz7::py::latin1_str(t));
  return out;
}

py::list parse_template_py(py::handle templ) {
  const qz7::py::ByteView view(templ);
  return texts_list(view.view());
}

py::list parse_paths_py(py::handle paths) {
  // None and an empty stream end here because parse_texts begins with a count, which neither of
  // them has.
  if (paths.is_none()) return py::list();
  const qz7::py::ByteView view(paths);
  if (view.view().empty()) return py::list();
  return texts_list(view.view());
}

// Takes the dict made by _parse_meta or any object with the same keys; a key that is not needed
// may be absent.
py::list parse_index_py(py::handle, py::handle index, py::handle m) {
  const qz7::py::ByteView view(index);
  py::object mapping = py::reinterpret_borrow<py::object>(m);
  // Keys are read as a loop over groups and columns reads them: ncols only with a
  // group, coltypes only with a column.
  const u128 nrg = qcpy::u128_from_int(mapping["nrg"]);
  const u128 ncols = nrg > 0 ? qcpy::u128_from_int(mapping["ncols"]) : 0;
  std::vector<uint8_t> coltypes;
  if (nrg > 0 && ncols > 0) {
    py::object types = mapping["coltypes"];
    // Only the types of columns the index can hold are needed; a shorter list is an
    // IndexError once a column past it is reached.
    const Py_ssize_t have = PyObject_Length(types.ptr());
    // A negative length means that the call failed and the Python error is already set.
    if (have < 0) throw py::error_already_set();
    // A 10-byte index with ncols 1000 asks for 11 types at most: parse_index refuses a grid of
    // more blocks than index bytes, so later types cannot matter. The cap also keeps a huge ncols
    // from driving the size of the copy.
    const u128 want = ncols < view.view().size() + 1 ? ncols : view.view().size() + 1;
    // The comparison is made in u128, before either number is narrowed to size_t.
    const size_t take = static_cast<u128>(have) < want ? static_cast<size_t>(have) : static_cast<size_t>(want);
    coltypes = qcpy::type_codes(types, take);
  }
  py::list out;
  for (const auto& e : parse_index(view.view(), nrg, ncols, coltypes)) out.append(qcpy::entry_tuple(e));
  return out;
}

// The paths in the meta win over the paths stream. A meta that is present is parsed first, so a
// damaged one raises even when the paths stream could be read. With neither stream the result is
// an empty list.
py::list field_names(py::handle, py::handle streams) {
  py::object set = py::reinterpret_borrow<py::object>(streams);
  py::object meta = set.attr("get")("meta", py::none());
  py::object paths = set.attr("get")("paths", py::bytes());
  if (!meta.is_none()) {
    const qz7::py::ByteView view(meta);
    const Meta m = parse_meta(view.view());
    if (m.paths) return names_list(*m.paths);
  }
  return parse_paths_py(paths);
}

// Runs a decode of streams; its output goes into the buffer that alloc(size) returns.
template <typename Alloc>
void run_decode(py::handle streams, uint64_t max_output, Alloc&& alloc) {
  qz7::py::StreamLookup lookup(streams);
  std::optional<Decoder> decoder;
  decoder.emplace(lookup.require("meta"));
  decoder->read_template(lookup.require("template"));
  decoder->read_index(lookup.require("index"));
  if (auto tails = lookup.find("tails")) decoder->read_tails(*tails);
  const std::string_view blocks = lookup.require("blocks");
  // Both settings are read while the GIL is still held, ahead of the release below.
  const int64_t workers = qcpy::decode_workers();
  const uint64_t ceiling = qcpy::max_block_out();
  {
    py::gil_scoped_release nogil;
    decoder->decode_blocks(blocks, workers, ceiling, max_output);
  }
  // Looked up only after the blocks are decoded, so a block error is raised before a KeyError for
  // either of these streams.
  const std::string_view verbatim = lookup.require("verbatim");
  const std::string_view row_modes = lookup.require("row_modes");
  uint64_t size;
  {
    py::gil_scoped_release nogil;
    size = decoder->plan(verbatim, row_modes, max_output);
  }
  // Runs with the GIL held, since alloc may create a Python object. It must return room for size
  // bytes, which stay valid until write is done.
  char* out = alloc(size);
  {
    py::gil_scoped_release nogil;
    decoder->write(out);
  }
}

py::bytes decode(py::handle, py::handle streams) {
  py::bytes result;
  run_decode(streams, container::MAX_BACKEND_OUT, [&](uint64_t size) {
    // A null source gives a bytes object with unset contents, which write then fills in place, so
    // the output is not copied. No other code sees the object until decode returns it.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!out) throw py::error_already_set();
    // result takes over the only reference at once, so the object is freed if the write throws.
    result = py::reinterpret_steal<py::bytes>(out);
    return PyBytes_AS_STRING(out);
  });
  return result;
}

}  // namespace

EncodeOptions encode_options(py::handle codec, py::handle row_group) {
  EncodeOptions o;
  o.row_group = qcpy::row_group_of(codec, row_group, "qjson");
  o.zstd_only = qcpy::zstd_only(py::getattr(codec, "block_backend", py::str("auto")));
  // Unlike block_backend, this attribute has no fallback: a codec object without it raises
  // AttributeError.
  o.preset = qz7::py::supported_xz_preset(codec.attr("block_preset"));
  o.workers = qcpy::encode_threads();
  return o;
}

std::optional<uint64_t> line_limit(py::handle max_lines, const char* domain) {
  if (max_lines.is_none()) return std::nullopt;
  // bool is a subclass of int in Python, so True passes this test and means one line.
  if (PyLong_Check(max_lines.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(max_lines.ptr(), &overflow);
    // -1 is both a real value and the error mark, so only a pending Python error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 2^64 sets overflow to 1 and saturates. -2^70 sets it to -1 and, like a plain -5, falls
    // through to the ValueError.
    if (overflow > 0) return UINT64_MAX;
    if (!overflow && v >= 0) return static_cast<uint64_t>(v);
  }
  PyErr_Format(PyExc_ValueError, "%s: max_lines must be None or a non-negative integer, not %R", domain,
               max_lines.ptr());
  throw py::error_already_set();
}

std::string decode_to_string(py::handle streams, uint64_t max_output) {
  std::string out;
  // The string is sized once and not touched again before the write ends, so the pointer stays
  // valid.
  run_decode(streams, max_output, [&](uint64_t size) {
    out.resize(static_cast<size_t>(size));
    return out.data();
  });
  return out;
}

// Functions bound with method take self as their first handle even where they ignore it; those
// bound with static_method have no such parameter. The argument names given here are the keywords
// Python callers use.
void add_codec_class(py::module_& m) {
  py::dict attrs;
  attrs["block_preset"] = py::int_(qcolumnar::BLOCK_PRESET);
  attrs["default_row_group"] = py::int_(qcolumnar::DEFAULT_ROW_GROUP);
  py::object cls = qz7::py::module_class(
      m, "QueryableJSON",
      "Queryable NDJSON codec (domain qjson, codec id 8).\n\n"
      "Every line is cut into literal segments and scalar values; the values of the\n"
      "lines that share the most frequent segment sequence become typed columns in\n"
      "row groups of independently compressed blocks with zone maps, and every other\n"
      "line is kept verbatim.",
      attrs);

  method(cls, "__init__", &init, py::arg("row_group") = py::none(),
         "A codec; row_group None or 0 means default_row_group.");
  method(cls, "encode", &encode, py::arg("input_path"), py::arg("max_lines") = py::none(),
         py::arg("row_group") = py::none(), "(streams, stats, the bytes the streams stand for) of a file.");
  method(cls, "encode_streaming", &encode_streaming, py::arg("input_path"), py::arg("row_group") = py::none(),
         "(streams, stats, None) of a file read in three passes, one row group in memory at a time.");
  static_method(cls, "_parse_meta", &parse_meta_py, py::arg("meta"), "The meta record of a meta stream.");
  static_method(cls, "_parse_template", &parse_template_py, py::arg("template"),
                "The segments of a template stream.");
  static_method(cls, "_parse_paths", &parse_paths_py, py::arg("paths"),
                "The field names of a paths stream (none for an empty or absent one).");
  method(cls, "_parse_index", &parse_index_py, py::arg("index"), py::arg("m"),
         "The (off, clen, zmin, zmax) entries of an index stream, row-group major.");
  method(cls, "encode_bounded", &encode_bounded, py::arg("input_path"), py::arg("blocks_path"),
         py::arg("group_bytes"), py::arg("side_limit"), py::arg("workers"),
         "(streams, stats, blocks length): encode_streaming in bounded memory: each block written to\n"
         "blocks_path as it is made (\"blocks\" empty in streams), rows per group lowered so a group\n"
         "holds at most group_bytes of cells, the lines kept whole and the row modes at most side_limit\n"
         "bytes (ValueError past it), blocks compressed on at most `workers` threads.");
  method(cls, "decode_pieces", &decode_pieces, py::arg("streams"), py::arg("blocks_path"), py::arg("offset"),
         py::arg("length"), py::arg("sink"),
         "decode of streams whose \"blocks\" lie length bytes at offset of the file blocks_path, a row\n"
         "group at a time: the output handed to sink(bytes) in pieces.");
  method(cls, "decode", &decode, py::arg("streams"), "The input bytes of a stream set.");
  method(cls, "field_names", &field_names, py::arg("streams"),
         "The column names of a stream set: the paths its meta records (o.code), else its paths stream's keys.");
  method(cls, "query", &query_method, py::arg("streams"), py::arg("predicates") = py::none(),
         py::arg("projection") = py::none(), py::arg("read_block") = py::none(),
         "(rows, stats): the projected cells of the structured rows that pass every predicate.");
  m.attr("QueryableJSON") = cls;
}

}  // namespace qz7::qjson::py
