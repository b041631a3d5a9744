/*
 * Gives Python a lazy iterator over the pieces of a file. The reader pointer is the whole state:
 * while set, next() draws pieces from it, and once null, after the end or close(), the iteration
 * is over.
 */
#include "codecs/qcolumnar/py_stream_lines.h"

#include <memory>
#include <string>

#include "codecs/qcolumnar/line_reader.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::qcolumnar::py {
namespace {

// Opens the file at the first next(), closes it after the last piece, on close() and
// when dropped.
class StreamLines {
 public:
  StreamLines(std::string path, size_t chunk) : reader_(std::make_unique<LinePieceReader>(std::move(path), chunk)) {}
  py::str next() {
    if (!reader_) throw py::stop_iteration();
    std::string_view piece;
    // A piece already in the buffer is returned with the GIL kept, so short lines don't each pay
    // for a release and reacquire; only the call that may read the file gives it up.
    if (reader_->next_buffered(piece)) return qz7::py::latin1_str(piece);
    bool more;
    {
      py::gil_scoped_release nogil;
      more = reader_->next(piece);
    }
    if (!more) {
      // Dropping the reader here closes the file at exhaustion, not when Python collects the
      // iterator, and makes later calls stop at the null check.
      reader_.reset();
      throw py::stop_iteration();
    }
    // Latin-1 maps each byte to one character, so no input fails to decode: byte 0xE9 becomes
    // U+00E9.
    return qz7::py::latin1_str(piece);
  }
  void close() { reader_.reset(); }

 private:
  std::unique_ptr<LinePieceReader> reader_;
};

StreamLines stream_lines(py::handle path, py::handle chunk) {
  const std::string p = qz7::py::fs_path(path);
  const int64_t n = qz7::py::clamp_int(chunk);
  // Checked before the cast, since -1 as size_t would become the largest possible chunk.
  if (n < 1) throw ValueError("chunk must be a positive number of bytes");
  return StreamLines(p, static_cast<size_t>(n));
}

}  // namespace

void bind_stream_lines(py::module_& m) {
  py::class_<StreamLines>(m, "_LinePieces", "Latin-1 pieces of a file cut at every newline, read chunk by chunk.")
      .def("__iter__", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); })
      .def("__next__", &StreamLines::next)
      .def("close", &StreamLines::close, "Closes the file; the iteration ends.");
  m.def("_stream_lines", &stream_lines, py::arg("path"), py::arg("chunk") = DEFAULT_READ_CHUNK,
        "Lazy iterator of the file's lines as Latin-1 text (the final piece after the last newline included); "
        "the file is opened at the first piece and read chunk bytes at a time.");
}

}  // namespace qz7::qcolumnar::py
