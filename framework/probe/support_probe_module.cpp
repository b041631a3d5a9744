// Module _qz7_support: the support library's helpers exposed for the test suite,
// which checks them against the interpreter's own standard library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/module.h"
#include "framework/pybridge/text.h"
#include "framework/support/char_classes.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/lines.h"
#include "framework/support/memory.h"
#include "framework/support/report_text.h"
#include "framework/support/text_list.h"
#include "framework/support/threads.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace py = pybind11;
using qz7::py::ByteView;

namespace {

// The view is taken and the bytes object built with the interpreter's lock held; only the
// compression in between runs without it, so other Python threads can go on. The result lands in a
// std::string first because no Python object may be made while the lock is released.
py::bytes xz_compress(py::handle data, uint32_t preset) {
  ByteView in(data);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = qz7::xz_compress(in.view(), preset);
  }
  return py::bytes(out);
}

// A limit given as None leaves that field of XzDecodeLimits at its own default; a given one
// replaces it. The lock is released around the decoding alone, as in xz_compress, and in stays
// alive past that block so that its view holds throughout.
py::bytes xz_decompress(py::handle data, std::optional<uint64_t> memlimit, std::optional<size_t> max_output) {
  ByteView in(data);
  qz7::XzDecodeLimits limits;
  if (memlimit) limits.memlimit = *memlimit;
  if (max_output) limits.max_output = *max_output;
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = qz7::xz_decompress(in.view(), limits);
  }
  return py::bytes(out);
}

// (lines, trailing_nl, covered bytes) of the line model.
py::tuple split_lines(py::handle data, py::handle max_lines) {
  ByteView in(data);
  auto r = qz7::split_lines(in.view());
  // The cut comes before the list and the covered bytes are made, so both describe the kept lines
  // only. It is given the lines alone: trailing_nl is returned as split_lines set it.
  qz7::apply_max_lines(r.lines, qz7::py::slice_bound(max_lines));
  py::list lines;
  for (auto l : r.lines) lines.append(qz7::py::latin1_str(l));
  return py::make_tuple(lines, r.trailing_nl, py::bytes(qz7::covered_bytes(r.lines, r.trailing_nl)));
}

py::bytes join_text_list(const std::vector<std::string>& items) {
  // The views point into items, which the caller's argument keeps alive until the join is done; an
  // empty list gives no views and still goes through the join.
  std::vector<std::string_view> views(items.begin(), items.end());
  std::string out;
  qz7::join_text_list(out, views);
  return py::bytes(out);
}

// The first n items of a text list, read one by one.
py::list read_text_list(py::handle data, size_t n) {
  ByteView in(data);
  // The reader works on the view of in, so in must outlive it. Each item is copied into a bytes
  // object before the next is read, and n is not compared with the list's length here: reading
  // past the last item is left to next().
  qz7::TextListReader r(in.view());
  py::list out;
  for (size_t i = 0; i < n; ++i) out.append(py::bytes(std::string(r.next())));
  return out;
}

}  // namespace

QZ7_MODULE(_qz7_support, m) {
  m.doc() = "Test probe of the QZ-7 support library.";
  // Installed while the module loads, so it is in place before Python can call any function
  // registered below.
  qz7::py::install_error_translators();
  m.def("xz_compress", &xz_compress, py::arg("data"), py::arg("preset") = 9);
  m.def("xz_decompress", &xz_decompress, py::arg("data"), py::arg("memlimit") = py::none(),
        py::arg("max_output") = py::none());
  m.def("split_lines", &split_lines, py::arg("data"), py::arg("max_lines") = py::none());
  m.def("join_text_list", &join_text_list);
  m.def("read_text_list", &read_text_list);
  m.def("group", [](long long v) { return qz7::group(static_cast<int64_t>(v)); });
  m.def("rjust", [](const std::string& s, size_t w) { return qz7::rjust(s, w); });
  m.def("ljust", [](const std::string& s, size_t w) { return qz7::ljust(s, w); });
  m.def("fixed", &qz7::fixed);
  m.def("general", &qz7::general, py::arg("v"), py::arg("prec") = 6);
  m.def("percent_or_na", &qz7::percent_or_na);
  m.def("read_file", [](py::handle path) { return py::bytes(qz7::read_file(qz7::py::fs_path(path))); });
  // Both arguments are taken as handles: the path goes through fs_path and the data through a
  // view, so the contents are written without being copied into a string here. The interpreter's
  // lock stays held during the write.
  m.def("write_file_atomic", [](py::handle path, py::handle data) {
    ByteView in(data);
    qz7::write_file_atomic(qz7::py::fs_path(path), in.view());
  });
  m.def("latin1_roundtrip", [](py::handle s) { return qz7::py::latin1_str(qz7::py::latin1_view(s)); });
  m.def("print_out", [](const std::string& s) { qz7::py::print_out(s); });
  m.def("print_err", [](const std::string& s) { qz7::py::print_err(s); });
  m.def("cli_args", [](py::handle argv) { return qz7::py::cli_args(argv); }, py::arg("argv") = py::none());
  m.def("xz_preset_supported", &qz7::xz_preset_supported);
  m.def("memory_headroom", &qz7::memory_headroom);
  m.def("thread_limit", &qz7::thread_limit);
  // How many of `wanted` compressor threads of `bytes` each are granted at once.
  m.def("encoder_threads_granted", [](uint64_t bytes, unsigned wanted) {
    // The slots stay in the vector until the count is returned, so each new claim is made while
    // the earlier ones are still held; dropping them inside the loop would test one thread at a
    // time instead of all at once. A refused claim tests false and ends the loop: with 8 wanted
    // and 3 granted the result is 3.
    std::vector<qz7::EncoderSlot> slots;
    while (slots.size() < wanted) {
      qz7::EncoderSlot slot = qz7::claim_encoder_thread(bytes);
      if (!slot) break;
      slots.push_back(std::move(slot));
    }
    return slots.size();
  });
  m.def("utf8_error_offset", [](py::handle data) -> py::object {
    ByteView in(data);
    const size_t at = qz7::utf8_error_offset(in.view());
    // The npos of a text without an error becomes None rather than a huge integer. The cast to
    // py::object gives both branches one common type, which none and int_ lack.
    return at == std::string_view::npos ? py::object(py::none()) : py::int_(at);
  });
  m.def("bytes_repr", [](py::handle data) {
    ByteView in(data);
    return qz7::bytes_repr(in.view());
  });
  m.def("space_code_points", [] {
    py::list out;
    // Runs over every value up to 0x10FFFF, surrogates included, and reports numbers rather than
    // characters, so the test can compare them with its own list without encoding anything.
    for (char32_t c = 0; c < 0x110000; ++c)
      if (qz7::is_space(c)) out.append(static_cast<uint32_t>(c));
    return out;
  });
  m.def("read_file_prefix", [](py::handle path, size_t n) {
    return py::bytes(qz7::read_file_prefix(qz7::py::fs_path(path), n));
  });
  m.def("line_meta", [](uint64_t count, bool trailing_nl) { return py::bytes(qz7::line_meta(count, trailing_nl)); });
  m.def("read_line_meta", [](py::handle data) {
    ByteView in(data);
    const qz7::LineMeta m = qz7::read_line_meta(in.view());
    // The count read back is 128 bits wide although line_meta above takes 64, so it needs the
    // conversion from u128 to reach Python whole.
    return py::make_tuple(qz7::py::int_from_u128(m.line_count), m.trailing_nl);
  });
  m.def("put_varint_u128", [](py::handle v) {
    // Round trip through the 128-bit reader: varint bytes of v, and the value read back.
    std::string out;
    qz7::py::put_varint_py(out, v);
    // The reader starts at the first byte written and moves pos on. The bytes are returned beside
    // the value, so a test can check the encoding and the round trip separately.
    size_t pos = 0;
    qz7::u128 back = qz7::read_varint128(out, pos);
    return py::make_tuple(py::bytes(out), qz7::py::int_from_u128(back));
  });
}
