// verify and bench: the codec's round trip through the stream directory, and the
// size table against the general-purpose compressors.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "framework/inspect/competitors.h"
#include "framework/inspect/py_inspect.h"
#include "framework/pipeline/py_report.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/errors.h"
#include "framework/support/format.h"
#include "framework/support/xz.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

constexpr const char* kOwnRow = "QZ-7 (structure-aware)";

// The status leaves as a Python SystemExit inside a C++ exception, so destructors between here and
// the interpreter still run.
[[noreturn]] void exit_with(int status) {
  py::int_ code(status);
  PyErr_SetObject(PyExc_SystemExit, code.ptr());
  throw py::error_already_set();
}

// The codec's encoding of an input, packed, unpacked and decoded by a fresh codec.
struct RoundTrip {
  py::object original;  // the bytes the stream set stands for
  py::object decoded;
  // Callers add 5 to this before they print or compare it.
  size_t body_size = 0;  // the stream directory, every stream as xz at the preset
  bool equal = false;
};

// One codec encodes and a second, new one decodes, so state left in the encoder cannot hide a
// loss. The decoder gets only the domain and the delimiter: whatever the template, quote_aware or
// max_lines changed must be recoverable from the streams, or equal comes out false.
RoundTrip round_trip(py::handle domain, py::handle input_path, py::handle template_csv, py::handle preset,
                     py::handle max_lines, py::handle delimiter, py::handle quote_aware) {
  py::module_ qz7 = py::module_::import("qz7");
  py::object codec = qz7.attr("make_codec")(domain, template_csv, delimiter, quote_aware);
  py::object encoded = codec.attr("encode")(input_path, "max_lines"_a = max_lines);
  // Takes any iterable, as Python's own unpacking would. The result is a new reference, which
  // reinterpret_steal takes over; null means a Python error is already set.
  PyObject* seq = PySequence_Tuple(encoded.ptr());
  if (!seq) throw py::error_already_set();
  py::tuple triple = py::reinterpret_steal<py::tuple>(seq);
  if (triple.size() != 3) {
    const std::string msg = triple.size() < 3 ? "not enough values to unpack (expected 3, got " +
                                                    std::to_string(triple.size()) + ")"
                                              : std::string("too many values to unpack (expected 3)");
    throw ValueError(msg);
  }
  RoundTrip rt;
  rt.original = triple[2];
  py::object body = py::tuple(qz7.attr("pack")(triple[0], "preset"_a = preset))[0];
  // Both names must let go, because PySequence_Tuple returns the same object when encoded is
  // already a tuple. The packed streams can then be freed before unpack builds its own;
  // rt.original keeps its own reference.
  triple = py::tuple();
  encoded = py::object();
  py::object streams = qz7.attr("unpack")(body);
  rt.body_size = py::len(body);
  body = py::object();
  py::object decoder = qz7.attr("make_codec")(domain, "delimiter"_a = delimiter);
  rt.decoded = decoder.attr("decode")(streams);
  // Comparing the views checks length as well as content, so a decoded prefix of the original is
  // not equal.
  ByteView a(rt.original), b(rt.decoded);
  rt.equal = a.view() == b.view();
  return rt;
}

// repr() of a byte string, quotes and escapes as the interpreter writes them.
std::string bytes_repr(std::string_view b) { return text_of(py::repr(to_bytes(b))); }

size_t zstd_size(py::handle original) {
  py::object compressor = py::module_::import("zstandard").attr("ZstdCompressor")("level"_a = 19);
  return py::len(compressor.attr("compress")(original));
}

size_t brotli_size(py::handle original) {
  return py::len(py::module_::import("brotli").attr("compress")(original, "quality"_a = 11));
}

// True when module imports; only an ImportError (ModuleNotFoundError included) says no.
bool importable(const char* module) {
  // The caught exception has already taken the Python error state with it, so returning false
  // leaves no error pending for the next call.
  try {
    py::module_::import(module);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return false;
  }
}

}  // namespace

py::object verify(py::handle domain, py::handle input_path, py::handle template_csv, py::handle preset,
                  py::handle max_lines, py::handle delimiter, py::handle quote_aware) {
  RoundTrip rt = round_trip(domain, input_path, template_csv, preset, max_lines, delimiter, quote_aware);
  // The views borrow from the objects in rt, which must outlive them.
  ByteView orig(rt.original), dec(rt.decoded);
  const std::string_view a = orig.view(), b = dec.view();
  print_out("[" + text_of(domain) + "] " + basename_text(input_path) + ": original=" + group(a.size()) +
            "  qz7=" + group(rt.body_size + 5) + "  LOSSLESS=" + (rt.equal ? "True" : "False"));
  if (rt.equal) return py::bool_(true);
  // Only the common length is compared, so neither range is overrun. When one string is a prefix
  // of the other, no position is printed, but the status is still 2.
  const size_t common = std::min(a.size(), b.size());
  const auto diff = std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(common), b.begin());
  if (diff.first != a.begin() + static_cast<ptrdiff_t>(common)) {
    const size_t i = static_cast<size_t>(diff.first - a.begin());
    // With i = 100 the window is bytes 70 to 129; with i = 10 it is bytes 0 to 39. Since i lies
    // below both sizes, lo does too, and the subtraction in window cannot wrap.
    const size_t lo = i >= 30 ? i - 30 : 0;
    // A range past the end of either byte string stops at its end.
    const auto window = [&](std::string_view s) { return s.substr(lo, std::min(s.size(), i + 30) - lo); };
    print_out("  first diff @ " + std::to_string(i) + ": " + bytes_repr(window(a)) + " vs " + bytes_repr(window(b)));
  }
  exit_with(2);
}

py::object bench(py::handle domain, py::handle input_path, py::handle template_csv, py::handle preset,
                 py::handle max_lines, py::handle delimiter, py::handle quote_aware) {
  RoundTrip rt = round_trip(domain, input_path, template_csv, preset, max_lines, delimiter, quote_aware);
  if (!rt.equal) {
    PyErr_SetString(PyExc_AssertionError, "QZ-7 not lossless -- aborting bench");
    throw py::error_already_set();
  }
  // The decoded copy equals the original and is not needed again; dropping it frees its memory
  // before the compressors run.
  rt.decoded = py::object();
  ByteView orig(rt.original);
  const std::string_view data = orig.view();
  const size_t n = data.size();
  // Read from the Python object here, while the GIL is still held.
  const uint32_t xz_level = xz_preset(preset);
  size_t raw_lzma;
  {
    py::gil_scoped_release nogil;
    raw_lzma = xz_compress(data, xz_level).size();
  }
  // Counts the smaller of the packed streams and plain xz of the whole input at the same preset: a
  // body of 900 and a raw size of 700 give 705. verify prints the body size plus 5 without this
  // choice, so its figure can be larger.
  const size_t qz7_size = 5 + std::min(rt.body_size, raw_lzma);

  std::vector<std::pair<std::string, size_t>> rows{{kOwnRow, qz7_size}};
  // Importing needs the GIL, so both modules are looked up before the block that releases it.
  const bool zstd = importable("zstandard");
  const bool brotli = importable("brotli");
  {
    // These three work on the borrowed bytes and C++ values alone. The xz row uses level 9
    // whatever the preset, so raw_lzma cannot stand in for it.
    py::gil_scoped_release nogil;
    rows.emplace_back("gzip -9", inspect::gzip_compress(data, 9).size());
    rows.emplace_back("bzip2 -9", inspect::bzip2_compress(data, 9).size());
    rows.emplace_back("xz/lzma -9", xz_compress(data, 9).size());
  }
  if (zstd) rows.emplace_back("zstd -19", zstd_size(rt.original));
  if (brotli) rows.emplace_back("brotli q11", brotli_size(rt.original));

  const std::string scope = max_lines.is_none() ? std::string("full") : grouped(max_lines) + " lines";
  print_out("\n=== QZ-7 bench: " + text_of(domain) + " / " + basename_text(input_path) + " (" + scope + ") ===");
  print_out("original: " + group(n) + " bytes   |   QZ-7 lossless verified: True");
  print_out(ljust("method", 26) + " " + rjust("size", 14) + " " + rjust("ratio", 8) + " " + rjust("vs QZ-7", 9));
  print_out(std::string(62, '-'));
  // Smallest first. Equal sizes keep their insertion order, so the kOwnRow row, inserted first,
  // stays ahead in a tie.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  for (const auto& [label, size] : rows) {
    // An empty input has no ratio: "n/a" takes the place of the percentage.
    const std::string ratio =
        n ? rjust(fixed(static_cast<double>(size) / static_cast<double>(n) * 100.0, 2), 7) + "% " : "    n/a  ";
    // Size relative to kOwnRow's: 300 against 200 gives 1.5 with the "x" suffix. qz7_size is at
    // least 5, so the division holds even for an empty input.
    const std::string vs = label == kOwnRow ? std::string("--")
                                            : fixed(static_cast<double>(size) / static_cast<double>(qz7_size), 2) + "x";
    print_out(ljust(label, 26) + " " + rjust(group(size), 14) + " " + ratio + rjust(vs, 9));
  }
  return py::none();
}

}  // namespace qz7::py
