/*
 * Builds the shared byte encodings and vocabularies from Python objects. build_vocab ranks items
 * into a list and a dict that maps an item to its list position; encode_vocab turns such a list
 * into bytes in the same order, so positions in the dict match positions in the block. Python
 * errors met on the way are passed on as exceptions.
 */
#include "py_primitives.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::py {

py::bytes encode_varint(py::handle value) {
  std::string out;
  put_varint_py(out, value);
  return py::bytes(out);
}

py::bytes encode_signed_varint(py::handle value) {
  std::string out;
  put_signed_varint_py(out, value);
  return py::bytes(out);
}

py::tuple build_vocab(py::handle items, py::handle min_count) {
  // Count in a real dict so hashing and equality are the interpreter's own.
  py::dict position;
  // distinct and counts run in parallel, and position maps an item to its index in both. For b, a,
  // a they end as [b, a] and [1, 2]; the order becomes [1, 0], which gives the list [a, b] and the
  // dict {a: 0, b: 1}.
  std::vector<py::object> distinct;
  std::vector<long long> counts;
  for (py::handle item : py::iter(items)) {
    // A null result means either an absent key or a failed hash or comparison; the PyErr_Occurred
    // check below tells them apart.
    PyObject* found = PyDict_GetItemWithError(position.ptr(), item.ptr());
    if (found) {
      ++counts[PyLong_AsSize_t(found)];
      continue;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::int_ idx(distinct.size());
    if (PyDict_SetItem(position.ptr(), item.ptr(), idx.ptr()) != 0) throw py::error_already_set();
    distinct.push_back(py::reinterpret_borrow<py::object>(item));
    counts.push_back(1);
  }
  std::vector<size_t> order(distinct.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort has to be stable: equal counts keep the order of first appearance, which makes the
  // ids repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
  py::dict vocab_dict;
  py::list vocab_list;
  for (size_t i : order) {
    py::int_ count(counts[i]);
    // The interpreter compares, so min_count may be any object that orders against an int.
    const int keep = PyObject_RichCompareBool(count.ptr(), min_count.ptr(), Py_GE);
    if (keep < 0) throw py::error_already_set();
    if (!keep) continue;
    // The id is the list length before the append, so ids run from 0 without gaps even when items
    // are left out.
    vocab_dict[distinct[i]] = py::int_(vocab_list.size());
    vocab_list.append(distinct[i]);
  }
  return py::make_tuple(vocab_dict, vocab_list);
}

py::bytes encode_vocab(py::handle vocab_list) {
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(vocab_list.ptr(), "vocab_list must be a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::string out;
  // The count goes first, then the zero-terminated items: ["a", "bc"] becomes 02 61 00 62 63 00.
  put_varint(out, static_cast<uint64_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    py::object text = PyUnicode_Check(item.ptr()) ? py::reinterpret_borrow<py::object>(item)
                                                  : py::reinterpret_steal<py::object>(PyObject_Str(item.ptr()));
    if (!text) throw py::error_already_set();
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!utf8) throw py::error_already_set();
    // A zero byte inside an item would read as its end and shift the items after it.
    if (std::memchr(utf8, 0, static_cast<size_t>(len)))
      throw ValueError("vocabulary item holds U+0000, the item delimiter");
    out.append(utf8, static_cast<size_t>(len));
    out.push_back('\0');
  }
  return py::bytes(out);
}

}  // namespace qz7::py
