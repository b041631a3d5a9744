// The container layer on Python objects: QZ7Error, backends, the stream directory,
// the integrity trailer and the probes, as module qz7 offers them.
//
// Every function releases the GIL around compression, decoding and hashing.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/container/directory.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"

namespace qz7::py {

namespace py = pybind11;

inline constexpr const char* QZ7_ERROR_DOC =
    "Malformed/untrusted QZ-7 input -- rejected cleanly (never a raw traceback).";

// Creates qz7.QZ7Error (a ValueError) in module m. Called once, by module qz7.
py::object create_qz7_error(py::module_& m);

// The class qz7.QZ7Error, for modules other than qz7 too.
py::object qz7_error_class();

// Registers, for the calling module, the translation of container errors:
// ContainerError to qz7.QZ7Error, a stream name that is not UTF-8 to the
// interpreter's UnicodeDecodeError, with the reason "damaged archive: stream
// directory unreadable" (pybridge/errors.h). Register after install_error_translators().
void install_container_error_translator();

// Raises qz7.QZ7Error(msg).
[[noreturn]] void raise_qz7_error(const std::string& msg);

// The decode ceiling in force: qz7._MAX_BACKEND_OUT, read at every call.
uint64_t backend_ceiling();

py::bytes backend_compress(py::handle data, py::handle backend, py::handle preset);
py::bytes backend_decompress(py::handle data, py::handle backend);

// (directory bytes, {name: (raw length, payload length)}).
py::tuple pack(py::handle streams, py::handle preset, py::handle backend, py::handle stored);

// {name: bytes} of the directory at pos of blob.
py::dict unpack(py::handle blob, py::handle pos);
// The same for bytes held in C++ (the GIL is released while payloads decode), their
// output bounded by ceiling (the decode ceiling in force when not given).
py::dict unpack_view(std::string_view blob, size_t pos);
py::dict unpack_view(std::string_view blob, size_t pos, uint64_t ceiling);

// A stream set held for a pack that runs without the GIL, on any thread: the
// entries view the stream set's bytes objects, which it keeps (and whose buffers it
// holds) until destroyed. The stream names' order, UTF-8 and the stored names are
// read, and the backend converted (only when some stream is not stored), as pack()
// does. REQUIRES: the GIL to build and to destroy it.
class PackInput {
 public:
  PackInput(py::handle streams, py::handle backend, py::handle stored);
  ~PackInput();
  PackInput(const PackInput&) = delete;
  PackInput& operator=(const PackInput&) = delete;
  const std::vector<container::PackEntry>& entries() const { return entries_; }
  py::list names;  // the stream names, in order

 private:
  std::vector<std::unique_ptr<ByteView>> views_;
  std::vector<container::PackEntry> entries_;
};

// Packs a stream set as pack() does and returns the directory bytes only.
std::string pack_body(py::handle streams, int64_t preset, py::handle backend, py::handle stored);
// The same for a stream set already held (the GIL is released while it packs, and
// pending signal handlers run between streams). REQUIRES: the GIL.
std::string pack_body(const PackInput& input, int64_t preset);

py::bytes append_integrity(py::handle blob, py::handle original);
// (core, digest or None); never raises for any content.
py::tuple split_integrity(py::handle blob);

py::object qz7_codec_id(py::handle path);
bool is_queryable_qz7(py::handle path);
py::str friendly_not_queryable(py::handle path, py::handle err);

// What a command says of a file that its reader refused as not queryable (err): an
// empty file ("empty file: t.qz7"), or one that holds only the first bytes of a
// container magic, an archive cut short ("damaged archive: cut short (4 bytes):
// t.qz7"); anything else as friendly_not_queryable tells it.
py::str not_queryable_text(py::handle path, py::handle err);

// Codec registry: the codec classes bound when qz7 loads, and make_codec.
// Imports every codec module qz7 takes its classes from when it loads, binding each
// class in m; a module that is not built yet leaves its class out (make_codec then
// names the module in its error).
void import_codec_classes(py::module_& m);
// header reaches the queryable columnar codec only when it is not None (True: the
// table's first line is its header row, False: it is a data row).
py::object make_codec(py::handle domain, py::handle template_csv, py::handle delimiter, py::handle quote_aware,
                      py::handle row_group, py::handle bloom, py::handle block_backend, py::handle header);

}  // namespace qz7::py
