/*
 * Connects the columnar decoder to Python and runs the codec's benchmark. Decoding takes views of
 * the streams, works on them without the GIL and copies the text into a bytes object. The
 * benchmark sends a file through encode, serialize, deserialize and decode by way of the module's
 * Python attributes, then prints the sizes, the verdict and the time.
 */
#include "py_columnar.h"

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/osm/py_decode.h"
#include "codecs/osm/py_report.h"
#include "codecs/osm/vocab_reader.h"
#include "codecs/osm_v2/columnar_decoder.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"

namespace qz7::osm::py {

py::bytes decode_columnar(py::handle self, py::handle streams) {
  qz7::py::StreamLookup views(streams);
  ColumnarInput in;
  // The leading streams are fetched and parsed in a fixed order, so with several bad ones the
  // first in this order decides the error.
  in.trailing_nl = meta_flag(views.require("meta"));
  in.opcodes = views.require("opcodes");
  in.tag_keys = read_vocab(views.require("tag_keys"));
  in.roles = read_vocab(views.require("roles"));
  in.verbatim = views.require("verbatim");
  // Uses find and not require, because an absent column matters only once an element reads it.
  for (int c = 0; c < kColumnCount; ++c) in.columns[c] = views.find(std::string(kColumnNames[c]).c_str());
  // Read before the GIL is released, since self is a Python object.
  const uint64_t limit = max_output_of(self);
  std::string out;
  {
    // The code in this scope must not touch Python objects. The input still points into the stream
    // data, so views has to live until decoding ends; the bytes object is made after the GIL is
    // held again.
    py::gil_scoped_release nogil;
    out = qz7::osm::decode_columnar(in, limit);
  }
  return py::bytes(out);
}

namespace {

// Compressed size per group (the stream name before its first "_"), largest first,
// equal totals in the order the groups were first met.
std::vector<std::pair<std::string, long long>> grouped(const py::dict& sizes) {
  std::vector<std::pair<std::string, long long>> groups;
  for (auto [name, pair] : sizes) {
    std::string group = name.cast<std::string>();
    // "n_id" and "n_tagval" both count toward "n", and "tag_keys" toward "tag"; a name without an
    // underscore, such as "meta", stays whole because find returns npos.
    group = group.substr(0, group.find('_'));
    const long long packed = py::reinterpret_borrow<py::tuple>(pair)[1].cast<long long>();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (it == groups.end()) {
      groups.emplace_back(group, packed);
    } else {
      it->second += packed;
    }
  }
  // The sort has to be stable to keep groups of equal size in the order they were met.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return groups;
}

}  // namespace

py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines, py::handle pbf_size) {
  py::module_ m = py::module_::import("codec_osm_v2");
  py::object encoder = m.attr("ColumnarOSM")();
  const double t0 = seconds_now();
  py::tuple encoded = encoder.attr("encode")(input_path, py::arg("max_lines") = max_lines);
  py::tuple framed = m.attr("serialize")(encoded[0], py::arg("preset") = preset);
  py::bytes blob = framed[0];
  // A second object does the decoding, so it works from the blob and not from anything the
  // encoding object holds.
  py::object decoder = m.attr("ColumnarOSM")();
  py::bytes decoded_obj = decoder.attr("decode")(m.attr("deserialize")(blob));
  py::bytes original_obj = encoded[2];
  const std::string_view original = original_obj, decoded = decoded_obj;
  // Compares with the bytes that encode reports as represented; the input file is not read again.
  const bool lossless = original == decoded;
  // Taken before any printing, so the time covers both directions and the comparison but not the
  // report.
  const double dt = seconds_now() - t0;

  using qz7::py::print_out;
  const long long blob_size = static_cast<long long>(std::string_view(blob).size());
  print_heading("Radozaro VEZ v2", input_path, max_lines, original.size(), encoded[1]);
  print_out("\nStreams (lzma), grouped:");
  for (const auto& [group, total] : grouped(framed[1])) print_out("  " + format(py::str(group), "12s") + " " + format(total, ">12,"));
  // The MB figure divides by 1048576, so 3145728 bytes print as 3.00 MB.
  print_out("\nQZ-7 v2 lossless:    " + format(blob_size, ">14,") + " bytes  (" +
            format_float(static_cast<double>(blob_size) / 1048576, ".2f") + " MB)");
  print_baseline(blob_size, pbf_size, "QZ-7 v2");
  print_out(std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False"));
  print_out("time: " + format_float(dt, ".1f") + "s");
  if (!lossless) {
    print_difference(original, decoded, [](size_t i, const std::string& orig, const std::string& dec) {
      print_out("  first diff @ " + std::to_string(i) + ": orig " + orig);
      print_out("               dec  " + dec);
    });
  }
  // A failed round trip is printed and returned as False, not thrown, so callers must check the
  // first item.
  return py::make_tuple(lossless, blob_size);
}

int main(py::handle argv) { return bench_main("codec_osm_v2", argv); }

}  // namespace qz7::osm::py
