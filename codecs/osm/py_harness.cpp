/*
 * Runs one timed round trip through the codec_osm module and prints the result. run calls encode,
 * serialize, deserialize and decode as Python attributes, so it measures what a Python caller
 * gets, then compares the decoded bytes with the bytes encode says it represented, not with the
 * file itself. main only hands its arguments to bench_main, which calls run back through the
 * module.
 */
#include "py_harness.h"

#include "framework/pybridge/io.h"
#include "py_report.h"

namespace qz7::osm::py {

py::tuple run(py::handle input_path, py::handle preset, py::handle max_lines, py::handle pbf_size) {
  py::module_ m = py::module_::import("codec_osm");
  py::object codec = m.attr("CodecOSM")();
  const double t0 = seconds_now();
  py::tuple encoded = codec.attr("encode")(input_path, py::arg("max_lines") = max_lines);
  const double t_enc = seconds_now() - t0;
  py::tuple framed = m.attr("serialize")(encoded[0], py::arg("preset") = preset);
  // All three times count from t0, so the report subtracts neighbours: t_enc 2.0 and t_ser 5.0
  // print as +serialize 3.0s.
  const double t_ser = seconds_now() - t0;
  py::bytes blob = framed[0];
  py::object decoded_obj = codec.attr("decode")(m.attr("deserialize")(blob));
  py::bytes original_obj = encoded[2];
  const std::string_view original = original_obj;
  // Both views point into Python bytes that original_obj and decoded_obj keep alive; these must
  // stay in scope until print_difference is done.
  const std::string_view decoded = py::bytes(decoded_obj);
  const bool lossless = original == decoded;
  const double t_dec = seconds_now() - t0;

  using qz7::py::print_out;
  const long long blob_size = static_cast<long long>(std::string_view(blob).size());
  print_heading("Codec OSM", input_path, max_lines, original.size(), encoded[1]);
  print_out("\nStreams (raw -> lzma):");
  for (auto [stream, size] : py::dict(framed[1])) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(size);
    print_out("  " + format(stream, "12s") + " " + format(pair[0], ">14,") + " -> " + format(pair[1], ">12,"));
  }
  print_out("\nQZ-7 lossless:       " + format(blob_size, ">14,") + " bytes  (" +
            format_float(static_cast<double>(blob_size) / 1048576, ".2f") + " MB)");
  print_baseline(blob_size, pbf_size, "QZ-7");
  print_out(std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False"));
  print_out("timings: encode " + format_float(t_enc, ".1f") + "s, +serialize " + format_float(t_ser - t_enc, ".1f") +
            "s, +decode/verify " + format_float(t_dec - t_ser, ".1f") + "s");
  if (!lossless) {
    print_difference(original, decoded, [](size_t i, const std::string& orig, const std::string& dec) {
      print_out("  first diff at byte " + std::to_string(i) + ":");
      print_out("    orig: " + orig);
      print_out("    dec : " + dec);
    });
  }
  return py::make_tuple(lossless, blob_size);
}

int main(py::handle argv) { return bench_main("codec_osm", argv); }

}  // namespace qz7::osm::py
