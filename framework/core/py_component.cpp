/*
 * Compresses Python byte streams and moves lists of them to and from component files. Writing
 * first collects sizes and views from the Python objects, then hands plain records to the file
 * writer. Reading loads the whole file, walks it with one cursor and decompresses record by
 * record. In both directions Python objects are handled under the GIL, which is released for file
 * access and xz work.
 */
#include "py_component.h"

#include <memory>
#include <vector>

#include "framework/core/component_file.h"
#include "framework/core/core_errors.h"
#include "framework/core/py_records.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/file_io.h"
#include "framework/support/xz.h"

namespace qz7::py {
namespace {

Py_ssize_t length_of(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

}  // namespace

py::bytes compress_stream(py::handle data, py::handle preset) {
  const uint32_t p = xz_preset(preset);
  // The preset and the view are resolved while the GIL is held, because both touch Python objects.
  // The view stays alive until after the block, so the codec can read its memory without the GIL.
  ByteView in(data);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = xz_compress(in.view(), p);
  }
  return to_bytes(out);
}

Py_ssize_t Component::raw_size() const { return length_of(raw); }

Py_ssize_t Component::comp_size() const {
  // Truth is tested before length because None, the value before the first compression, has no
  // len().
  const int truth = PyObject_IsTrue(compressed.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth ? length_of(compressed) : 0;
}

py::object Component::ratio() const {
  const Py_ssize_t raw_n = raw_size();
  if (raw_n <= 0) return py::int_(0);
  // Divide first, then scale: 116 of 100 gives 115.99999999999999.
  return py::float_(static_cast<double>(comp_size()) / static_cast<double>(raw_n) * 100);
}

py::object Component::compress(py::handle preset) {
  py::object out = compress_stream(raw, preset);
  compressed = out;
  return out;
}

void write_qz7_file(py::handle output_path, py::handle components) {
  const std::string path = fs_path(output_path);
  // Run for its check alone: a component count that does not fit 32 bits raises here, before any
  // component is looked at.
  pack_u32(py::int_(length_of(components)));
  // Everything is read and checked before the file is touched.
  std::vector<py::bytes> names;
  // The records hold views only, so names and data must keep the bytes alive until the write ends.
  // The unique_ptr keeps a ByteView at a fixed address when the vector grows.
  std::vector<std::unique_ptr<ByteView>> data;
  std::vector<ComponentRecord> records;
  for (py::handle c : py::iter(components)) {
    py::bytes name = c.attr("name").attr("encode")("utf-8");
    pack_u32(py::int_(length_of(name)));
    const uint32_t clen = pack_u32(c.attr("comp_size"));
    py::object compressed = c.attr("compressed");
    auto view = std::make_unique<ByteView>(compressed);
    const uint32_t olen = pack_u32(c.attr("raw_size"));
    records.push_back({std::string_view(name), clen, view->view(), olen});
    names.push_back(std::move(name));
    data.push_back(std::move(view));
  }
  py::gil_scoped_release nogil;
  write_component_file(path, records);
}

py::list read_qz7_file(py::handle input_path) {
  const std::string path = fs_path(input_path);
  std::string file;
  {
    py::gil_scoped_release nogil;
    file = read_file(path);
  }
  // The cursor and the slices it returns point into file, which therefore has to outlive the loop.
  ComponentFileReader reader(file);
  const std::string_view magic = reader.magic();
  if (magic != kComponentMagic) {
    py::str shown = py::repr(to_bytes(magic));
    throw CheckFailed("Bad magic: " + shown.cast<std::string>());
  }
  const uint32_t num = reader.u32();
  py::list out;
  // Nothing is allocated from num, so a count larger than the file can fill ends in StructError at
  // the first missing field.
  for (uint32_t i = 0; i < num; ++i) {
    // The inner u32 reads the length and moves the cursor before bytes takes that many. A name cut
    // short by the end of the file leaves nothing for the next u32, which then throws.
    py::str name = utf8_str_strict(reader.bytes(reader.u32()));
    const std::string_view cdata = reader.bytes(reader.u32());
    const uint32_t olen = reader.u32();
    std::optional<std::string> raw;
    {
      py::gil_scoped_release nogil;
      raw = decompress_component(cdata, olen);
    }
    if (!raw) throw CheckFailed(name.cast<std::string>() + ": size mismatch");
    out.append(py::make_tuple(name, to_bytes(*raw)));
  }
  return out;
}

}  // namespace qz7::py
