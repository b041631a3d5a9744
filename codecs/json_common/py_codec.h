// The Python surface the two NDJSON codec modules share: reading an input file into
// lines, converting an encode's results, decoding a Python stream set, and the
// developer command (run and main).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codecs/json_common/bench_report.h"
#include "codecs/json_common/py_json.h"
#include "codecs/json_common/tape_replay.h"
#include "framework/support/lines.h"
#include "framework/support/stream_set.h"

namespace qz7::json::py {

// The file at a path, split into lines and cut at max_lines (a slice bound: None
// keeps all, a negative count drops lines from the end). raw() is what the kept
// lines stand for: the file's bytes when nothing was cut.
class InputLines {
 public:
  // Parses the arguments; reads nothing yet.
  InputLines(py::handle input_path, py::handle max_lines);
  // Reads and splits the file. Call without the GIL; throws SysError.
  void load();
  const std::vector<std::string_view>& lines() const { return lines_.lines; }
  bool trailing_nl() const { return lines_.trailing_nl; }
  const std::string& data() const { return data_; }
  // The bytes the kept lines stand for (moves the file's bytes out when uncut).
  std::string take_raw();

 private:
  std::string path_;
  std::optional<int64_t> max_lines_;
  std::string data_;
  Lines lines_;
};

// (streams, stats, raw) of an encode as Python objects.
py::tuple encoded_to_tuple(const Encoded& enc);

// Runs decode on the streams named in names (read from the mapping streams; a name
// the mapping lacks is left absent, to fail when the decoder reaches it) with the GIL
// released, and returns the bytes. max_output None means kDecodeCeiling.
using DecodeFn = std::function<std::string(const StreamViews&, size_t)>;
// The stream set of a developer blob, with names in the given encoding. Each payload
// decodes under a 1 GiB xz memory limit and all of them together to at most
// kDecodeCeiling bytes, so a small crafted blob cannot expand without bound.
py::dict deserialize_blob(py::handle blob, bool latin1_names);

py::bytes decode_mapping(py::handle streams, const std::vector<const char*>& names, py::handle max_output,
                         const DecodeFn& decode);

// run(input_path, preset, max_lines): encodes with encode (called with the GIL held;
// it releases it itself), benchmarks with decode and prints the report to
// sys.stdout. Returns (lossless, framed size, plain xz size).
using EncodeFn = std::function<Encoded(py::handle input_path, py::handle max_lines)>;
py::tuple run_bench_command(const BenchLabels& labels, const EncodeFn& encode, const DecodeFn& decode,
                            py::handle input_path, py::handle preset, py::handle max_lines);

// main(argv=None) of a codec module's developer command: up to three arguments
// (input path, default "2024-01-01-12.json/2024-01-01-12.json"; preset, default 9;
// line limit, 0 or absent for none), passed to the module's run as it stands then.
py::object bench_main(const char* module, py::handle argv);

}  // namespace qz7::json::py
