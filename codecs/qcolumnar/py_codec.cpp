/*
 * Builds the codec's Python class at run time, with C++ functions from the sibling files as its
 * methods. The initialiser only stores settings as attributes, and the encode methods read them
 * back from self at each call, which is where they are checked. Settings can therefore be changed
 * after construction or supplied by a subclass. The attribute names set here must stay the same as
 * those the method functions look up.
 */
#include "codecs/qcolumnar/py_codec.h"

#include <string_view>

#include "codecs/qcolumnar/layout.h"
#include "codecs/qcolumnar/py_cells.h"
#include "codecs/qcolumnar/py_coding.h"
#include "codecs/qcolumnar/py_common.h"
#include "codecs/qcolumnar/py_layout.h"
#include "codecs/qcolumnar/py_query.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/class_builder.h"

namespace qz7::qcolumnar::py {
namespace {

using qz7::py::method;
using qz7::py::static_method;

// Nothing is validated here: an empty delimiter or a negative row group is stored as given and
// raises ValueError only once it is used.
void init(py::handle self, py::handle delimiter, py::handle row_group, py::handle bloom, py::handle block_backend,
          py::handle quote_aware, py::handle header) {
  self.attr("delim") = delimiter;
  // None and 0 are both false and take default_row_group, which is looked up through self so that
  // a subclass can replace it. A row_group of 0 thus stores the default, while 5000 is kept as
  // given.
  self.attr("row_group") = truthy(row_group) ? py::reinterpret_borrow<py::object>(row_group)
                                             : py::object(self.attr("default_row_group"));
  self.attr("block_backend") = block_backend;
  self.attr("bloom") = bloom;
  // Stored as given and not turned into a bool, here and for header: the encode options treat None
  // differently from False.
  self.attr("quote_aware") = quote_aware;
  self.attr("header") = header;
  // Each instance gets its own list, so a change to one codec's list does not reach another. The
  // blocks are compressed already, and their stream is packed as it is.
  py::list stored;
  stored.append("blocks");
  self.attr("stored_streams") = stored;
}

}  // namespace

void add_codec_class(py::module_& m) {
  // These become class attributes. default_row_group is read at construction and block_preset at
  // each encode, so changing the first later does not affect codecs that already exist, while
  // changing the second does.
  py::dict attrs;
  attrs["default_row_group"] = py::int_(DEFAULT_ROW_GROUP);
  attrs["block_preset"] = py::int_(BLOCK_PRESET);
  py::object cls = qz7::py::module_class(
      m, "QueryableColumnar",
      "Queryable columnar codec (domain qcolumnar, codec id 7).\n\n"
      "Lines with the most frequent cell count become typed columns cut into row\n"
      "groups of independently compressed blocks, indexed with zone maps and\n"
      "optional bloom filters; every other line is kept verbatim. Cells are CSV\n"
      "fields, read by their values (quotes removed, doubled quotes undone, no CR of\n"
      "a CR LF line end); a header row gives the column names and is no data row.",
      attrs);

  // The default values are converted to Python objects once, when the method is bound, and are
  // then shared by the calls that omit them.
  method(cls, "__init__", &init, py::arg("delimiter") = ",", py::arg("row_group") = py::none(),
         py::arg("bloom") = false, py::arg("block_backend") = "auto", py::arg("quote_aware") = py::none(),
         py::arg("header") = py::none(),
         "A codec for one delimiter; row_group None or 0 means default_row_group. quote_aware None or\n"
         "true: cells are CSV fields (read by their values); false: lines are cut at every delimiter, a\n"
         "double quote is text, and a cell's value is its text without the CR of a CR LF line end\n"
         "(_split follows it too). The first line is the header row: header None when a SQL engine's\n"
         "CSV reader would take it for one, True always, False never.");
  method(cls, "_split", &split_method, py::arg("ln"), "The cells of one line (naive or quote-aware).");
  // Static, because a meta stream is read without any of the codec's settings.
  static_method(cls, "_parse_meta", &parse_meta_py, py::arg("meta"), "The meta record of a meta stream.");
  // Called on an instance, so the lambda has to accept self; it drops it, as the index is read
  // from the stream and the meta record alone.
  method(
      cls, "_parse_index", [](py::handle, py::handle index, py::handle m) { return parse_index_py(index, m); },
      py::arg("index"), py::arg("m"), "The (off, clen, zmin, zmax) entries of an index stream, row-group major.");
  method(cls, "encode", &encode_method, py::arg("input_path"), py::arg("max_lines") = py::none(),
         py::arg("row_group") = py::none(),
         "(streams, stats, input bytes) of a delimited table file, or of its first max_lines lines.");
  // There are no defaults, so the caller has to supply the limit and the thread count. The row
  // group size cannot be passed and comes from self.
  method(cls, "_encode_within", &encode_within_method, py::arg("input_path"), py::arg("limit"), py::arg("workers"),
         "encode(input_path), or (None, None, input bytes) once the blocks written pass the byte limit\n"
         "the capsule points at (the automatic selection's: it may be lowered while the encode runs);\n"
         "blocks are compressed on at most `workers` threads.");
  method(cls, "encode_streaming", &encode_streaming_method, py::arg("input_path"), py::arg("row_group") = py::none(),
         "(streams, stats, None): the same five streams as encode, reading the file in three passes.");
  method(cls, "encode_bounded", &encode_bounded_method, py::arg("input_path"), py::arg("blocks_path"),
         py::arg("group_bytes"), py::arg("side_limit"), py::arg("workers"),
         "(streams, stats, blocks length): encode_streaming in bounded memory: each block written to\n"
         "blocks_path as it is made (\"blocks\" empty in streams), rows per group lowered so a group\n"
         "holds at most group_bytes of cells of the table's ordinary rows (the few rows far longer\n"
         "kept whole as lines), the lines kept whole and the row modes at most side_limit bytes\n"
         "(ValueError past it), blocks compressed on at most `workers` threads.");
  // Counterpart of encode_bounded: the file and the length that method produces fit blocks_path
  // and length here. The offset allows the blocks to lie inside a larger file.
  method(cls, "decode_pieces", &decode_pieces_method, py::arg("streams"), py::arg("blocks_path"), py::arg("offset"),
         py::arg("length"), py::arg("sink"),
         "decode of streams whose \"blocks\" lie length bytes at offset of the file blocks_path, a row\n"
         "group at a time: the output handed to sink(bytes) in pieces.");
  method(cls, "decode", &decode_method, py::arg("streams"), "The bytes a stream set stands for.");
  static_method(cls, "_norm_predicates", &norm_predicates, py::arg("predicates"), py::arg("coltypes"),
                "{col: matcher} of public predicates {col: (lo, hi) | (\"=\", value)}.");
  method(cls, "query", &query_method, py::arg("streams"), py::arg("predicates") = py::none(),
         py::arg("projection") = py::none(), py::arg("read_block") = py::none(),
         "(rows, stats): the structured rows that pass every predicate, cut to the projection.");
  m.attr("QueryableColumnar") = cls;
}

}  // namespace qz7::qcolumnar::py
