// Module codec_vcf: the vcf domain's codec (id 5), sparse genotype rows against one
// reference genotype per call.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/vcf/vcf_decoder.h"
#include "codecs/vcf/vcf_encoder.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"

namespace py = pybind11;
namespace vcf = qz7::vcf;

namespace {

// The codec object: no fields, no options.
struct LosslessVCF {};

py::tuple encode(py::handle input_path, py::handle max_lines) {
  // Python arguments are converted while the lock is still held; the block below works on C++
  // values alone.
  const std::string path = qz7::py::fs_path(input_path);
  const std::optional<int64_t> limit = qz7::py::slice_bound(max_lines);
  std::string data, represented;
  vcf::Encoding enc;
  {
    py::gil_scoped_release nogil;
    data = qz7::read_file(path);
    // The lines are views into data, so data must stay unchanged until encode_lines and
    // covered_bytes have run.
    qz7::Lines lines = qz7::split_lines(data);
    qz7::apply_max_lines(lines.lines, limit);
    enc = vcf::encode_lines(lines.lines, lines.trailing_nl);
    // Without a limit the represented bytes are data itself, so this second string is built only
    // for a limited call. The conditional below picks one of the two by reference, without copying
    // the file.
    if (limit) represented = qz7::covered_bytes(lines.lines, lines.trailing_nl);
  }
  return py::make_tuple(qz7::py::to_dict(enc.streams), qz7::py::to_dict(enc.stats),
                        qz7::py::to_bytes(limit ? represented : data));
}

// Lines are bytes-like (Latin-1 bytes) or str of characters up to U+00FF.
py::tuple encode_lines(py::handle lines, py::handle trailing_nl) {
  // A tuple keeps every line alive while the work runs without the lock.
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(lines.ptr()));
  // PySequence_Tuple returns null with a Python error set, for instance when lines is not
  // iterable; throwing here passes that error on to the caller.
  if (!items) throw py::error_already_set();
  // Each ByteView sits behind a pointer so that it keeps its address when the vector grows. The
  // vector is declared outside the unlocked block, so the views are released only once the lock is
  // held again.
  std::vector<std::unique_ptr<qz7::py::ByteView>> held;
  std::vector<std::string_view> views;
  views.reserve(items.size());
  for (py::handle line : items) {
    // A str has no buffer interface, so it needs its own branch. Both branches append to views,
    // which keeps the lines in their original order when the two kinds are mixed.
    if (PyUnicode_Check(line.ptr())) {
      views.push_back(qz7::py::latin1_view(line));
    } else {
      held.push_back(std::make_unique<qz7::py::ByteView>(line));
      views.push_back(held.back()->view());
    }
  }
  // Any Python object is accepted for its truth value. The answer is 1 or 0, or -1 when the
  // object's own truth test raised an error, which must not be taken for true.
  const int nl = PyObject_IsTrue(trailing_nl.ptr());
  if (nl < 0) throw py::error_already_set();
  vcf::Encoding enc;
  {
    py::gil_scoped_release nogil;
    enc = vcf::encode_lines(views, nl == 1);
  }
  return py::make_tuple(qz7::py::to_dict(enc.streams), qz7::py::to_dict(enc.stats));
}

py::bytes decode(py::handle streams, py::handle max_output) {
  uint64_t cap = vcf::kMaxOutput;
  if (!max_output.is_none()) {
    const auto m = qz7::py::slice_bound(max_output);
    // A negative limit becomes 0 instead of wrapping to a huge unsigned cap: with -5, any output
    // of one byte or more is refused.
    cap = *m < 0 ? 0 : static_cast<uint64_t>(*m);
  }
  // Looked up now, reported missing when the decode reaches them.
  qz7::py::StreamLookup lookup(streams);
  // This struct holds views and no copies, so the stream bytes must outlive the decode below.
  vcf::VcfStreams in;
  in.meta = lookup.find("meta");
  in.flags = lookup.find("flags");
  for (int c = 0; c < vcf::kFixed; ++c) in.columns[c] = lookup.find(vcf::kColumnStreams[c]);
  in.verbatim = lookup.find("verbatim");
  in.gt = lookup.find("gt");
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = vcf::decode(in, cap);
  }
  // Creating the bytes object needs the lock, which the end of the inner block has taken back.
  return qz7::py::to_bytes(out);
}

}  // namespace

QZ7_MODULE(codec_vcf, m) {
  m.doc() = "VCF genotype codec: sparse rows against a reference genotype (domain vcf, codec id 5).";
  qz7::py::install_error_translators();
  // Bound when the module loads: a missing module or name makes this import fail.
  m.attr("encode_varint") = qz7::py::import_name("qz7_core", "encode_varint");
  // These four attributes serve Python callers; encode and decode above do not go through them.
  // Loading this module therefore also loads qz7_core, codec_ssh and codec_osm.
  m.attr("encode_signed_varint") = qz7::py::import_name("qz7_core", "encode_signed_varint");
  m.attr("decode_varint") = qz7::py::import_name("codec_ssh", "decode_varint");
  m.attr("decode_signed_varint") = qz7::py::import_name("codec_osm", "decode_signed_varint");
  m.attr("FIXED") = vcf::kFixed;
  m.attr("POS_COL") = vcf::kPosCol;

  py::class_<LosslessVCF> cls(m, "LosslessVCF");
  cls.def(py::init([](const py::args&, const py::kwargs&) { return LosslessVCF{}; }),
          "Takes any arguments and ignores them: the codec has no options and keeps no state.");
  // The arguments arrive as plain handles, so pybind11 does no type conversion; the functions
  // above convert them and raise the errors.
  cls.def(
      "encode", [](const LosslessVCF&, py::handle path, py::handle max_lines) { return encode(path, max_lines); },
      py::arg("input_path"), py::arg("max_lines") = py::none(),
      "(streams, stats, represented bytes) of a VCF file, or of its first max_lines lines.");
  cls.def(
      "encode_lines", [](const LosslessVCF&, py::handle lines, py::handle nl) { return encode_lines(lines, nl); },
      py::arg("lines"), py::arg("trailing_nl"),
      "(streams, stats) of one list of lines (bytes, or str of Latin-1 characters), without their line feeds.");
  // The cap can only be given by name: decode(streams, 100) is a TypeError, decode(streams,
  // max_output=100) is accepted.
  cls.def(
      "decode", [](const LosslessVCF&, py::handle streams, py::handle max_output) { return decode(streams, max_output); },
      py::arg("streams"), py::kw_only(), py::arg("max_output") = py::none(),
      "The bytes a vcf stream set stands for (at most max_output, default 2**34).");
}
