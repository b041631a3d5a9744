// An input that can be read only once, as the compression reads it: copied once into
// the run's own spool (support/stream_input.h), and every later read of the same path in this
// process, while the copy lives, reads the copy. The command line takes the copy before
// anything else looks at the input (the automatic selection, the memory plan, the RAW
// pass started ahead); a library call takes one of its own when no caller has.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/support/stream_input.h"

namespace qz7::py {

namespace py = pybind11;

class SpooledInput {
 public:
  // When input is a path (str, bytes, os.PathLike) that names an input stream
  // (names_input_stream) and that no SpooledInput alive has copied: every byte it delivers, in a spool in the temporary
  // folder (tempfile.gettempdir()), read without the GIL; the spool stands for the path
  // while this object lives. Anything else is left as it is: a regular file, an open
  // byte stream, a path that cannot be opened or that has a NUL in it (the reader that
  // opens it reports that). REQUIRES: the GIL.
  explicit SpooledInput(py::handle input);
  // The same for a stream whose first bytes, head, were read already from src (the
  // stream at input, open): the spool holds head, then the rest of src.
  SpooledInput(py::handle input, int src, std::string_view head);
  // While this object lives, reads of input read the regular file at stand_in instead
  // (a copy of the first bytes of the stream at input, for work that looks at no more
  // of it); nothing is copied, and stand_in stays the caller's.
  SpooledInput(py::handle input, const std::string& stand_in);
  ~SpooledInput();
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;

 private:
  std::string key_;  // the path registered, empty when this object took no copy
  std::unique_ptr<InputSpool> spool_;
};

// What a reader of input reads: the spool (as a str path) that a SpooledInput alive
// holds for the same path, else input itself. REQUIRES: the GIL.
py::object read_path(py::handle input);

}  // namespace qz7::py
