// The visible state and helper methods of the NDJSON codec classes, bound once for
// both modules.
//
// A codec object's C++ state is guarded by its own mutex, taken only with the GIL
// released (so a thread waiting for it never holds the GIL): two Python threads may
// share an object without corrupting it, although interleaved encodes on one object
// mean nothing.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codecs/json_common/py_json.h"
#include "codecs/json_common/shredder.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::json::py {

class ShredState {
 public:
  ShredState(const std::vector<Rule>& rules, TextCodec codec) : shredder_(rules), codec_(codec) {}
  virtual ~ShredState() = default;

  TextCodec codec() const { return codec_; }

  // Runs f(shredder) with the GIL released and the object's lock held. f must not
  // touch Python objects.
  template <class F>
  auto locked(F&& f) {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> guard(mu_);
    return f(shredder_);
  }

 private:
  std::mutex mu_;
  Shredder shredder_;
  TextCodec codec_;
};

namespace detail {

inline py::dict key_vocab(ShredState& s) {
  auto keys = s.locked([](Shredder& sh) { return std::vector<std::string>(sh.key_list().begin(), sh.key_list().end()); });
  py::dict d;
  for (size_t i = 0; i < keys.size(); ++i) d[decode_text(keys[i], s.codec())] = py::int_(i);
  return d;
}

inline py::list key_list(ShredState& s) {
  auto keys = s.locked([](Shredder& sh) { return std::vector<std::string>(sh.key_list().begin(), sh.key_list().end()); });
  py::list l;
  for (const auto& k : keys) l.append(decode_text(k, s.codec()));
  return l;
}

inline py::dict path_map(ShredState& s) {
  auto paths = s.locked([](Shredder& sh) { return sh.paths(); });
  py::dict d;
  for (size_t i = 0; i < paths.size(); ++i) d[decode_text(paths[i], s.codec())] = py::int_(i);
  return d;
}

inline py::list columns(ShredState& s) {
  auto cols = s.locked([](Shredder& sh) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& c : sh.columns()) out.emplace_back(c.texts, c.count);
    return out;
  });
  py::list l;
  for (const auto& [texts, count] : cols) {
    py::list col;
    if (count) {
      size_t start = 0;
      while (true) {
        const size_t nl = texts.find('\n', start);
        col.append(decode_text(std::string_view(texts).substr(start, nl - start), s.codec()));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    l.append(col);
  }
  return l;
}

inline py::dict last_content(ShredState& s) {
  auto items = s.locked([](Shredder& sh) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (uint64_t id : sh.content_order()) {
      std::string content;
      append_leaf_content(content, sh.columns()[id].last_text());
      out.emplace_back(id, std::move(content));
    }
    return out;
  });
  py::dict d;
  for (const auto& [id, content] : items) d[py::int_(id)] = decode_text(content, s.codec());
  return d;
}

inline uint64_t key_id(ShredState& s, py::handle k) {
  const std::string text = encode_text(cdump(k), s.codec());
  return s.locked([&](Shredder& sh) { return sh.key_id(text); });
}

inline uint64_t col_id(ShredState& s, py::handle path) {
  const std::string p = encode_text(path, s.codec());
  return s.locked([&](Shredder& sh) { return sh.col_id(p); });
}

inline py::str derive(ShredState& s, py::handle rule, py::handle source_colids) {
  const auto r = qz7::py::slice_bound(rule);
  std::vector<uint64_t> cols;
  for (py::handle c : py::iter(source_colids)) {
    // Anything that is no column id stands for a column without content.
    int overflow = 0;
    const long long v = PyLong_Check(c.ptr()) ? PyLong_AsLongLongAndOverflow(c.ptr(), &overflow) : -1;
    cols.push_back(v >= 0 && !overflow ? static_cast<uint64_t>(v) : UINT64_MAX);
  }
  if (!r) throw TypeError("list indices must be integers or slices, not NoneType");
  const std::string text = s.locked([&](Shredder& sh) {
    // Negative ids count from the end, as list indices do.
    const int64_t n = static_cast<int64_t>(sh.rules().size());
    const int64_t id = *r < 0 ? *r + n : *r;
    if (id < 0) throw IndexError("list index out of range");
    return sh.derive(static_cast<uint64_t>(id), cols);
  });
  return decode_text(text, s.codec());
}

inline void emit(ShredState& s, py::handle value, py::handle path, py::handle tape) {
  FlatValue flat;
  flatten_value(value, s.codec(), flat);
  const std::string p = encode_text(path, s.codec());
  const std::string tokens = s.locked([&](Shredder& sh) {
    std::string out;
    sh.emit(flat.text, flat.events.data(), sh.node_for_path(p), out);
    return out;
  });
  if (PyByteArray_Check(tape.ptr())) {
    const Py_ssize_t old = PyByteArray_GET_SIZE(tape.ptr());
    if (PyByteArray_Resize(tape.ptr(), old + static_cast<Py_ssize_t>(tokens.size())) != 0)
      throw py::error_already_set();
    std::copy(tokens.begin(), tokens.end(), PyByteArray_AS_STRING(tape.ptr()) + old);
  } else {
    tape.attr("extend")(py::bytes(tokens));
  }
}

}  // namespace detail

// Binds the state both codec classes show (key_vocab, key_list, path_map, columns)
// and _key_id, _col_id, _emit; with derivation also last_content, derived_count and
// _derive.
template <class T, class... Extra>
void bind_shred_state(py::class_<T, Extra...>& cls, bool derivation) {
  cls.def_property_readonly("key_vocab", [](T& s) { return detail::key_vocab(s); });
  cls.def_property_readonly("key_list", [](T& s) { return detail::key_list(s); });
  cls.def_property_readonly("path_map", [](T& s) { return detail::path_map(s); });
  cls.def_property_readonly("columns", [](T& s) { return detail::columns(s); });
  cls.def("_key_id", [](T& s, py::handle k) { return detail::key_id(s, k); }, py::arg("k"),
          "Key id of an object key, given on first use.");
  cls.def("_col_id", [](T& s, py::handle path) { return detail::col_id(s, path); }, py::arg("path"),
          "Column id of a path, given on first use.");
  cls.def("_emit", [](T& s, py::handle value, py::handle path, py::handle tape) { detail::emit(s, value, path, tape); },
          py::arg("value"), py::arg("path"), py::arg("tape"),
          "Shreds one parsed JSON value at path, appending its tokens to the bytearray tape.");
  if (!derivation) return;
  cls.def_property_readonly("last_content", [](T& s) { return detail::last_content(s); });
  cls.def_property_readonly("derived_count",
                            [](T& s) { return s.locked([](Shredder& sh) { return sh.derived_count(); }); });
  cls.def("_derive", [](T& s, py::handle rule, py::handle cols) { return detail::derive(s, rule, cols); },
          py::arg("ruleid"), py::arg("source_colids"),
          "The quoted text a rule builds from the last contents of the given columns.");
}

}  // namespace qz7::json::py
