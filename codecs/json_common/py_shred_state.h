// The visible state and helper methods of the NDJSON codec classes, bound once for
// both modules.
//
// A codec object's C++ state is guarded by its own mutex, taken only with the GIL
// released (so a thread waiting for it never holds the GIL): two Python threads may
// share an object without corrupting it, although interleaved encodes on one object
// mean nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "codecs/json_common/py_json.h"
#include "codecs/json_common/shredder.h"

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

// Python views of the state (snapshots taken under the object's lock).
py::dict key_vocab(ShredState& s);
py::list key_list(ShredState& s);
py::dict path_map(ShredState& s);
py::list columns(ShredState& s);
py::dict last_content(ShredState& s);
uint64_t derived_count(ShredState& s);
// The helper methods _key_id, _col_id, _derive and _emit.
uint64_t key_id(ShredState& s, py::handle k);
uint64_t col_id(ShredState& s, py::handle path);
py::str derive(ShredState& s, py::handle rule, py::handle source_colids);
void emit(ShredState& s, py::handle value, py::handle path, py::handle tape);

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
  cls.def_property_readonly("derived_count", [](T& s) { return detail::derived_count(s); });
  cls.def("_derive", [](T& s, py::handle rule, py::handle cols) { return detail::derive(s, rule, cols); },
          py::arg("ruleid"), py::arg("source_colids"),
          "The quoted text a rule builds from the last contents of the given columns.");
}

}  // namespace qz7::json::py
