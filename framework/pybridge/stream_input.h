// The stream inputs of one command line (a pipe, a FIFO, /dev/stdin, /dev/fd/N), each
// read once into a copy in the temporary folder (support/stream_input.h) that the
// command reads as it reads a regular file, kept while the command runs.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "framework/support/stream_input.h"

namespace qz7::py {

namespace py = pybind11;

// Whether path (str, bytes or os.PathLike) names an input stream: file_io.h
// names_input_stream of its file-system bytes. A path no file can have (a NUL in it)
// names none: the open that follows reports it.
bool names_input_stream(py::handle path);


class StreamInputs {
 public:
  StreamInputs() = default;
  StreamInputs(const StreamInputs&) = delete;
  StreamInputs& operator=(const StreamInputs&) = delete;
  ~StreamInputs();

  // path itself unless it names a stream; for a stream, the path to read the bytes it
  // gave through (a str), read to its end now into a copy in tempfile's folder (the
  // interpreter free meanwhile), which lasts as long as this object. A file error
  // (OSError) names the path it concerns; it leaves no copy.
  py::object once(py::handle path);
  // once(), the copy always at a path of its own, which another process can open; a
  // regular file named by one of this process's descriptors (/dev/fd/N) is copied too.
  py::object once_for_others(py::handle path);
  // once() of each path of a list; a new list.
  py::list once_each(py::handle paths);

 private:
  py::object copy(py::handle path, bool in_place);
  std::vector<std::unique_ptr<StreamCopy>> copies_;
};

}  // namespace qz7::py
