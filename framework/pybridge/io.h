// Printing through the interpreter's sys.stdout / sys.stderr, so capture and
// redirection work; file-system paths as the interpreter accepts them.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::py {

namespace py = pybind11;

// print(line): writes the UTF-8 text, then "\n", to sys.stdout.
void print_out(std::string_view line);
// The same to sys.stderr.
void print_err(std::string_view line);

// print(line) of source bytes shown as text: the bytes decoded as UTF-8, each
// ill-formed sequence as U+FFFD (the "replace" handler), then "\n", to sys.stdout.
void print_out_bytes(std::string_view line);

// Writes line (a str) and "\n" to sys.stdout, flushing when asked. A line the stream
// cannot encode (a file name with undecodable bytes on a strict UTF-8 terminal) is
// written with those characters as backslash escapes instead of failing.
void print_line(py::handle line, bool flush = false);

// While it lives, what is printed for standard output (sys.stdout: reports, result
// lines) goes to standard error instead when one of outputs names a stream (a pipe, a
// FIFO, a device, /dev/stdout, /dev/fd/N: file_io.h names_output_stream), so that the stream,
// which may be standard output itself, carries nothing but the data the command
// writes there. Outputs that are no path (None) count for nothing. REQUIRES: the GIL.
class ReportsAside {
 public:
  explicit ReportsAside(std::initializer_list<py::handle> outputs);
  ~ReportsAside();
  ReportsAside(const ReportsAside&) = delete;
  ReportsAside& operator=(const ReportsAside&) = delete;
  // Whether the reports go to standard error.
  bool aside() const { return bool(saved_); }

 private:
  py::object saved_;  // sys.stdout as it was, while it is replaced
};

// The bytes of a path given as str, bytes or os.PathLike (the interpreter's
// file-system encoding); TypeError otherwise.
std::string fs_path(py::handle path);
// fs_path, or nullopt for a path no file can have (a NUL in it: the ValueError fs_path
// raises); TypeError still for what is no path.
std::optional<std::string> fs_path_if_any(py::handle path);

// support/file_io.h refuse_output_over_input for paths given as fs_path takes them,
// the output named as given: ValueError "refusing to write the output over its own
// input: <output>" when output is the file input names. What is no str, bytes or
// os.PathLike (None, an open file), and a path no file can have, name no file.
void refuse_output_over_input(py::handle input, py::handle output);
// The same for an input that is a whole folder (support/file_io.h refuse_output_within).
void refuse_output_within(py::handle folder, py::handle output);

// The str of file-system bytes (the interpreter's file-system encoding, undecodable
// bytes as surrogate escapes): the inverse of fs_path.
py::str fs_str(std::string_view bytes);

// tempfile.gettempdir() as file-system bytes: the folder in which tempfile.mkstemp
// makes its files (TMPDIR, TEMP, TMP, then the platform's usual folders).
std::string temp_dir();

// The argument list of a command line: argv itself, or sys.argv[1:] when argv is None.
py::list cli_args(py::handle argv);

// The folder a command line was told to work in, before it does anything there: an
// OSError naming path (FileNotFoundError, NotADirectoryError, ...) unless path names
// a folder once links are followed.
void require_folder(py::handle path);

}  // namespace qz7::py
