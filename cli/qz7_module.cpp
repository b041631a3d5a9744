// Module qz7: the container, codec selection, the compression pipeline and the
// command line.
//
// Load order matters: qz7reader imports qz7 in turn and reads MAGIC, CODEC_ID and
// unpack, so everything is defined before the import of qz7reader at the end.
#include <pybind11/pybind11.h>

#include <string>

#include "cli/py_cli.h"
#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/inspect/py_inspect.h"
#include "framework/pipeline/py_pipeline.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "framework/select/py_select.h"
#include "query/py_extract.h"
#include "query/py_query.h"

namespace py = pybind11;
namespace c = qz7::container;
namespace qp = qz7::py;

namespace {

// Builds the bytes object from pointer and length, so a NUL byte inside s does not cut it short,
// and the Python side gets bytes rather than str.
py::bytes bytes_of(std::string_view s) { return py::bytes(s.data(), s.size()); }

// Binds _NotQueryableLike to qz7reader's NotQueryable, whichever of qz7 and
// qz7reader loads first. qz7reader is imported without a guard: when it cannot load,
// neither does qz7. When qz7reader is the module being loaded, it defined
// NotQueryable before importing qz7, so the class is there already.
void bind_not_queryable(py::module_& m) {
  // The class object itself is stored under the new name, so an except clause on either name
  // catches the same exceptions. A qz7reader without that attribute raises AttributeError here,
  // and the load of qz7 ends with it.
  m.attr("_NotQueryableLike") = py::module_::import("qz7reader").attr("NotQueryable");
}

}  // namespace

// The body runs top to bottom while the module loads, and an exception that leaves a step makes
// the import fail. Values in py::arg defaults are turned into Python objects at the def, so
// assigning to qz7.B_XZ later does not change the backend that a call without that argument gets.
QZ7_MODULE(qz7, m) {
  m.doc() = "QZ-7 container format, codec selection and compression pipeline.";
  qp::install_error_translators();
  qp::install_container_error_translator();

  // Shared primitives of other modules, bound when qz7 loads.
  m.attr("encode_varint") = py::module_::import("qz7_core").attr("encode_varint");
  // Both varint names hold the function objects of the other modules, not new bindings, so
  // qz7_core and codec_ssh must be importable for qz7 to load at all.
  m.attr("decode_varint") = py::module_::import("codec_ssh").attr("decode_varint");

  m.def("_friendly_not_queryable", &qp::friendly_not_queryable, py::arg("path"), py::arg("err") = py::none(),
        "Message for a file that cannot be searched.");
  m.def("qz7_codec_id", &qp::qz7_codec_id, py::arg("path"),
        "Codec id byte of a QZ-7 file, or None when the file is not one.");
  m.def("is_queryable_qz7", &qp::is_queryable_qz7, py::arg("path"),
        "True when the file is a queryable (qcolumnar/qjson) container.");

  m.attr("MAGIC") = bytes_of(c::MAGIC);
  m.attr("MAGIC_STREAM") = bytes_of(c::MAGIC_STREAM);
  m.attr("INTEG_MAGIC") = bytes_of(c::INTEG_MAGIC);
  m.attr("INTEG_LEN") = c::INTEG_LEN;

  // _split_integrity undoes this: splitting _append_integrity(b, x) gives back b and the SHA-256
  // of x. The digest covers the original input, not blob, so it can be checked only once the data
  // is decoded.
  m.def("_append_integrity", &qp::append_integrity, py::arg("blob"), py::arg("original"),
        "blob + SHA-256(original) + INTEG_MAGIC.");
  m.def("_split_integrity", &qp::split_integrity, py::arg("blob"),
        "(core, digest) when blob ends with an integrity trailer, else (blob, None).");

  py::dict codec_id, id_domain;
  py::set streamable;
  // One pass over DOMAINS feeds the tables, so a domain added there appears in CODEC_ID and
  // ID_DOMAIN without a change here, and in STREAMABLE if its flag is set.
  for (const auto& d : c::DOMAINS) {
    codec_id[py::str(d.name)] = d.id;
    if (d.streamable) streamable.add(py::str(d.name));
  }
  // Inverts name to id, which needs distinct ids: if two names shared id 7, CODEC_ID would keep
  // both, but ID_DOMAIN would keep only the one visited last.
  for (auto kv : codec_id) id_domain[kv.second] = kv.first;
  m.attr("CODEC_ID") = codec_id;
  m.attr("ID_DOMAIN") = id_domain;
  m.attr("RAW_ID") = c::RAW_ID;
  m.attr("STREAMABLE") = streamable;

  m.def("make_codec", &qp::make_codec, py::arg("domain"), py::arg("template_csv") = py::none(),
        py::arg("delimiter") = ",", py::arg("quote_aware") = false, py::arg("row_group") = py::none(),
        py::arg("bloom") = false, py::arg("block_backend") = "auto", py::arg("header") = py::none(),
        "A new codec object for a domain.");
  m.attr("_AUTO_SLICE") = c::AUTO_SLICE;
  m.def("_read_head", &qp::read_head, py::arg("path"), py::arg("n"), "The first n bytes of a file.");
  m.def("_detect_delim", &qp::detect_delim, py::arg("sample_text"),
        "The delimiter of a delimited table (',', TAB, ';' or '|'), or None.");
  m.def("_looks_like_json", &qp::looks_like_json, py::arg("stripped"),
        "True when the text parses as JSON or shows a quoted key and a colon near its top.");
  m.def("detect_family", &qp::detect_family, py::arg("path"),
        "(family, delimiter) of a file from its first 64 KiB, and from its first five lines "
        "where JSON records are longer.");
  m.def("_newline_slice_to_tmp", &qp::newline_slice_to_tmp, py::arg("path"), py::arg("cap"),
        "Path of a temporary file holding the newline-aligned head slice of at most cap bytes.");
  m.def("_trial_size", &qp::trial_size, py::arg("domain"), py::arg("path"), py::arg("delimiter"),
        "Estimated container size of the file under one candidate codec, or None.");
  // Has to come after the def of _trial_size, because the attribute is looked up here and a
  // missing one would end the load with AttributeError. What is handed over is the Python function
  // object, not the C++ function behind it.
  qp::remember_own_trial_size(m.attr("_trial_size"));
  m.def("auto_select", &qp::auto_select, py::arg("path"), py::arg("optimize") = "size",
        "(domain, delimiter) of the codec to compress a file with.");

  m.attr("B_XZ") = c::B_XZ;
  m.attr("B_ZSTD") = c::B_ZSTD;
  m.attr("B_STORED") = c::B_STORED;
  m.def("_backend_compress", &qp::backend_compress, py::arg("data"), py::arg("backend"), py::arg("preset"),
        "One backend payload of data (0 xz, 1 zstd, 2 stored).");
  m.attr("QZ7_VERSION") = py::str(c::VERSION);
  m.attr("_MAX_BACKEND_OUT") = c::MAX_BACKEND_OUT;
  m.def("_backend_decompress", &qp::backend_decompress, py::arg("data"), py::arg("backend"),
        "The raw bytes of one backend payload.");
  // The default for stored is one empty tuple shared by calls; being immutable, it cannot carry
  // names from one call to the next. The first item of the result is the directory that unpack
  // reads, so unpack(pack(streams)[0]) works with the default pos of 0.
  m.def("pack", &qp::pack, py::arg("streams"), py::arg("preset") = 9, py::arg("backend") = c::B_XZ,
        py::arg("stored") = py::tuple(), "(stream directory bytes, {name: (raw, payload) sizes}).");
  qp::create_qz7_error(m);
  m.def("unpack", &qp::unpack, py::arg("blob"), py::arg("pos") = 0,
        "The stream set of the stream directory at pos of blob.");

  qp::bind_line_chunks(m);
  qp::bind_progress(m);
  m.def("_chunk_to_lines", &qp::chunk_to_lines, py::arg("chunk"),
        "(lines, trailing): the chunk as Latin-1 text lines, and whether it ended with a newline.");
  m.def("compress_stream", &qp::compress_stream, py::arg("domain"), py::arg("input_path"), py::arg("output_path"),
        py::arg("preset") = 9, py::arg("chunk_lines") = py::none(), py::arg("delimiter") = ",",
        py::arg("quote_aware") = false, py::arg("backend") = c::B_XZ, py::arg("label") = py::none(),
        "Compresses line-oriented input chunk by chunk into a framed stream container; returns the file size.\n"
        "chunk_lines: lines a chunk (None: 500000, fewer when a file's chunks would not fit the memory budget; a "
        "count given that does not fit is refused).");
  m.def("decompress_stream", &qp::decompress_stream, py::arg("blob"), py::arg("output_path"),
        py::arg("expected") = py::none(), "Decodes a framed stream container core into output_path.");
  m.def("compress_queryable_streaming", &qp::compress_queryable_streaming, py::arg("domain"), py::arg("input_path"),
        py::arg("output_path"), py::arg("preset") = 9, py::arg("delimiter") = ",", py::arg("backend") = c::B_XZ,
        py::arg("row_group") = py::none(), py::arg("header") = py::none(),
        "Bounded-memory encode of a queryable codec into a plain container; returns the bytes written.");
  m.def("compress", &qp::compress, py::arg("domain"), py::arg("input_path"), py::arg("output_path"),
        py::arg("preset") = 9, py::arg("template_csv") = py::none(), py::arg("max_lines") = py::none(),
        py::arg("delimiter") = ",", py::arg("quote_aware") = false, py::arg("backend") = c::B_XZ,
        py::arg("row_group") = py::none(), py::arg("bloom") = false, py::arg("quiet") = false,
        py::arg("keep_queryable") = false, py::arg("block_backend") = "auto", py::arg("header") = py::none(),
        "Compresses a file into a container through the verification gate; returns the bytes written.\n"
        "header: whether a queryable table's first line is its header row (None: when it looks like one).");
  // compress_framed returns a std::optional, which the lambda turns into a Python value by hand,
  // with no need for the caster in pybind11/stl.h. The parameters are plain handles, so pybind11
  // checks and converts no types here and the objects go on as the caller gave them.
  m.def(
      "_compress_framed",
      [](py::handle domain, py::handle input_path, py::handle output_path, py::handle preset, py::handle delimiter,
         py::handle quote_aware, py::handle backend) -> py::object {
        std::optional<py::int_> written =
            qp::compress_framed(domain, input_path, output_path, preset, delimiter, quote_aware, backend);
        // The test is for presence, not for a nonzero count, so a written value of 0 would still
        // come back as the int 0 and None keeps its one meaning. Both branches are py::object
        // because the conditional operator needs one common type.
        return written ? py::object(*written) : py::object(py::none());
      },
      py::arg("domain"), py::arg("input_path"), py::arg("output_path"), py::arg("preset") = 9,
      py::arg("delimiter") = ",", py::arg("quote_aware") = false, py::arg("backend") = c::B_XZ,
      "Compresses a line-oriented file quietly in primed frames side by side, sized to the memory budget, even "
      "when it fits in memory; the bytes written, or None when the frames do not apply (nothing written).");
  m.def("_verify_integrity", &qp::verify_integrity, py::arg("data"), py::arg("expected"), py::arg("output_path"),
        "Checks decoded bytes against the trailer digest; removes output_path on a mismatch.");
  // What follows kw_only can be given by name only: decompress(a, b, quiet=True) is accepted,
  // while decompress(a, b, True) raises TypeError.
  m.def("decompress", &qp::decompress, py::arg("input_path"), py::arg("output_path"), py::kw_only(),
        py::arg("quiet") = false,
        "Rebuilds the input of any container file, verifying its digest; quiet prints no progress or integrity "
        "line.");

  // The positional order differs from compress: template_csv comes before preset. In verify(d, p,
  // 9) the 9 is taken as the template, so preset is best passed by name. bench has the same order.
  m.def("verify", &qp::verify, py::arg("domain"), py::arg("input_path"), py::arg("template_csv") = py::none(),
        py::arg("preset") = 9, py::arg("max_lines") = py::none(), py::arg("delimiter") = ",",
        py::arg("quote_aware") = false,
        "Encodes, packs, unpacks and decodes a file with a fresh codec; True when the bytes come back exactly.");
  m.def("bench", &qp::bench, py::arg("domain"), py::arg("input_path"), py::arg("template_csv") = py::none(),
        py::arg("preset") = 9, py::arg("max_lines") = py::none(), py::arg("delimiter") = ",",
        py::arg("quote_aware") = false,
        "Prints the structure-aware size of a file beside gzip, bzip2, xz, zstd and brotli.");
  // keep_rows decides the shape of the result as well as the memory use: with False the first item
  // of the pair is None, so a caller must not iterate over it. It is keyword-only, so an eighth
  // positional argument is a TypeError.
  m.def("query", &qp::query, py::arg("input_path"), py::arg("where") = py::none(), py::arg("eq") = py::none(),
        py::arg("select") = py::none(), py::arg("limit") = 50, py::arg("extract") = py::none(),
        py::arg("backend") = c::B_XZ, py::kw_only(), py::arg("keep_rows") = true,
        "Pushdown query on a queryable container: prints the matching rows or extracts them; returns (rows, stats) "
        "(rows None without keep_rows: the rows are then never held all at once).");
  m.def("_extract_rows", &qp::extract_rows, py::arg("out_path"), py::arg("header"), py::arg("rows"),
        py::arg("backend") = c::B_XZ, py::arg("preset") = 9, py::arg("source") = py::none(), py::arg("quiet") = false,
        py::arg("records") = false,
        "Writes rows under a header (no names line when it is empty) into a new verified, queryable container; "
        "source is the reader they come from; quiet prints no report; records: each row is one NDJSON record "
        "whole.");
  // backend precedes preset here and in _extract_rows, while compress and pack take preset first.
  // extract_vcf_region(a, r, b, 1) therefore asks for zstd, not for preset 1.
  m.def("extract_vcf_region", &qp::extract_vcf_region, py::arg("input_qz7"), py::arg("region"), py::arg("out_qz7"),
        py::arg("backend") = c::B_XZ, py::arg("preset") = 9,
        "Writes the header and the variants of CHR:START-END of a VCF container into a new container; returns "
        "the number of variants.");
  m.def("_cli_info", &qp::cli_info, py::arg("path"), py::arg("shown") = py::none(),
        "Prints the report of the info subcommand on one file (named shown, when given).");
  m.def("_cli_integrity", &qp::cli_integrity, py::arg("path"), py::arg("shown") = py::none(),
        "Rebuilds a file and checks it against its SHA-256 trailer (exit 1 without one, 2 on failure).");
  m.attr("_FETCH_TIMEOUT") = 60.0;
  qp::bind_fetch_body(m);
  m.def("_infer_fetch_domain", &qp::infer_fetch_domain, py::arg("url"), py::arg("resp"),
        "The codec of a download from its URL path suffix or Content-Type, or None.");
  m.def("_cli_fetch", &qp::cli_fetch, py::arg("url"), py::arg("output"), py::arg("domain"), py::arg("preset"),
        py::arg("chunk_lines"), py::arg("delim"), py::arg("backend"), py::arg("force_buffer"),
        "Downloads a URL into a verified container; 0 when written, 1 when the URL cannot be opened.");

  m.def("main", &qp::cli_main, py::arg("argv") = py::none(),
        "The qz7 command line: parses argv (sys.argv[1:] when None) and runs one subcommand.");
  qp::def_tune_allocator(m, &qp::tune_allocator_for_program);

  qp::import_codec_classes(m);
  // A name that qz7reader reads from qz7 while loading has to be set above this line. If qz7reader
  // is not loaded yet, this call runs its module body, and a name set further down would not exist
  // at that point.
  bind_not_queryable(m);
}
