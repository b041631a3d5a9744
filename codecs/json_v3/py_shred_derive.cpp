/*
 * Connects the deriving codec to Python. Files and ready-made lists of lines both end in
 * encode_derive_lines, run under locked on the shredder of the codec object, while decoding works
 * from a stream mapping alone. The rule table is also copied into Python lists and dicts for
 * inspection.
 */
#include "py_shred_derive.h"

#include "codecs/json_common/py_codec.h"
#include "codecs/json_v3/shred_derive.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"

namespace qz7::json::py {
namespace {

const std::vector<const char*> kStreamNames = {"meta",     "flags", "tape",        "keyvocab",
                                               "verbatim", "rules", "value_index", "values"};

std::string decode_views(const StreamViews& v, size_t cap) { return decode_derive(v, cap); }

}  // namespace

// Latin-1 maps each of the 256 byte values to a character, so encode_file needs no validity check
// before it shreds.
DeriveCodec::DeriveCodec() : ShredState(derivation_rules(), TextCodec::latin1) {}

Encoded DeriveCodec::encode_file(py::handle input_path, py::handle max_lines) {
  InputLines input(input_path, max_lines);
  return locked([&](Shredder& sh) {
    Encoded enc;
    input.load();
    encode_derive_lines(sh, input.lines(), input.trailing_nl(), enc.streams, enc.stats);
    // Taken last because the lines being encoded are views, not copies.
    enc.raw = input.take_raw();
    return enc;
  });
}

py::tuple DeriveCodec::encode(py::handle input_path, py::handle max_lines) {
  return encoded_to_tuple(encode_file(input_path, max_lines));
}

py::tuple DeriveCodec::encode_lines(py::handle lines, py::handle trailing_nl) {
  // A tuple keeps every line alive while the GIL is released.
  py::tuple held = py::tuple(py::reinterpret_borrow<py::object>(lines));
  // The views are collected before locked is entered, while Python objects may still be used; the
  // encode itself then touches only C++ data.
  std::vector<std::string_view> views;
  views.reserve(held.size());
  for (py::handle line : held) views.push_back(qz7::py::latin1_view(line));
  // PyObject_IsTrue gives -1 when the object's truth test raises. Testing this before the encode
  // keeps such a call from adding to the tables.
  const int flag = PyObject_IsTrue(trailing_nl.ptr());
  if (flag < 0) throw py::error_already_set();
  Encoded enc;
  locked([&](Shredder& sh) { encode_derive_lines(sh, views, flag == 1, enc.streams, enc.stats); });
  // Building dicts needs the GIL, so it waits until locked has returned.
  return py::make_tuple(qz7::py::to_dict(enc.streams), qz7::py::to_dict(enc.stats));
}

py::bytes decode(py::handle streams, py::handle max_output) {
  return decode_mapping(streams, kStreamNames, max_output, decode_views);
}

py::list rules_list() {
  py::list out;
  for (const Rule& r : derivation_rules()) {
    py::list lits, srcs;
    for (const auto& l : r.literals) lits.append(py::str(l));
    for (const auto& s : r.sources) srcs.append(py::str(s));
    out.append(py::make_tuple(py::str(r.target), lits, srcs));
  }
  return out;
}

py::dict rule_by_path() {
  py::dict out;
  const auto& rules = derivation_rules();
  // Assigning in table order means that a repeated target ends with its last rule, the same choice
  // as in Shredder's lookup.
  for (size_t i = 0; i < rules.size(); ++i) out[py::str(rules[i].target)] = py::int_(i);
  return out;
}

py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines) {
  const BenchLabels labels{"Lossless JSON v3 (shred+derive)", "QZ-7 v3", true};
  auto encode = [](py::handle path, py::handle limit) {
    // Starts from empty tables, so repeated runs in one process do not influence each other's
    // sizes.
    DeriveCodec codec;
    return codec.encode_file(path, limit);
  };
  return run_bench_command(labels, encode, decode_views, input_path, preset, max_lines);
}

py::object main(py::handle argv) { return bench_main("codec_json_v3", argv); }

}  // namespace qz7::json::py
