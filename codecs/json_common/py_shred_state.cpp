/*
 * Exposes a Shredder's tables and single steps to Python. Each function works in stages: Python
 * arguments become plain C++ values, a lambda runs under ShredState::locked with the GIL released,
 * and its result becomes Python objects once the GIL is back. Nothing that points into the
 * shredder may leave the lambda, since another thread can change the tables as soon as the lock is
 * dropped.
 */
#include "py_shred_state.h"

#include <algorithm>
#include <string>
#include <utility>

#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"

namespace qz7::json::py {

namespace detail {

py::dict key_vocab(ShredState& s) {
  // Copies the keys while locked; the loop below then works on its own snapshot.
  auto keys = s.locked([](Shredder& sh) { return std::vector<std::string>(sh.key_list().begin(), sh.key_list().end()); });
  py::dict d;
  for (size_t i = 0; i < keys.size(); ++i) d[decode_text(keys[i], s.codec())] = py::int_(i);
  return d;
}

py::list key_list(ShredState& s) {
  auto keys = s.locked([](Shredder& sh) { return std::vector<std::string>(sh.key_list().begin(), sh.key_list().end()); });
  py::list l;
  for (const auto& k : keys) l.append(decode_text(k, s.codec()));
  return l;
}

py::dict path_map(ShredState& s) {
  // The lambda's deduced return type is a value, so this is a copy even if paths() returns a
  // reference.
  auto paths = s.locked([](Shredder& sh) { return sh.paths(); });
  py::dict d;
  for (size_t i = 0; i < paths.size(); ++i) d[decode_text(paths[i], s.codec())] = py::int_(i);
  return d;
}

py::list columns(ShredState& s) {
  auto cols = s.locked([](Shredder& sh) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& c : sh.columns()) out.emplace_back(c.texts, c.count);
    return out;
  });
  py::list l;
  for (const auto& [texts, count] : cols) {
    py::list col;
    // The count separates a column with no texts, shown as an empty list, from one holding a
    // single empty text.
    if (count) {
      size_t start = 0;
      while (true) {
        const size_t nl = texts.find('\n', start);
        // For the last text nl is npos, and substr cuts the oversized length to what is left.
        col.append(decode_text(std::string_view(texts).substr(start, nl - start), s.codec()));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    l.append(col);
  }
  return l;
}

py::dict last_content(ShredState& s) {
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

uint64_t key_id(ShredState& s, py::handle k) {
  // cdump keeps the quotes, so the str a is looked up as "a", the form emit passes to key_id. It
  // needs the GIL and so runs before the lock.
  const std::string text = encode_text(cdump(k), s.codec());
  return s.locked([&](Shredder& sh) { return sh.key_id(text); });
}

uint64_t col_id(ShredState& s, py::handle path) {
  const std::string p = encode_text(path, s.codec());
  return s.locked([&](Shredder& sh) { return sh.col_id(p); });
}

py::str derive(ShredState& s, py::handle rule, py::handle source_colids) {
  const auto r = qz7::py::slice_bound(rule);
  std::vector<uint64_t> cols;
  for (py::handle c : py::iter(source_colids)) {
    // Anything that is no column id stands for a column without content.
    int overflow = 0;
    // An int too large for long long sets overflow without raising. It ends as UINT64_MAX, just
    // like a negative or a non-int, and derive writes U+0000 for it.
    const long long v = PyLong_Check(c.ptr()) ? PyLong_AsLongLongAndOverflow(c.ptr(), &overflow) : -1;
    cols.push_back(v >= 0 && !overflow ? static_cast<uint64_t>(v) : UINT64_MAX);
  }
  if (!r) throw TypeError("list indices must be integers or slices, not NoneType");
  const std::string text = s.locked([&](Shredder& sh) {
    // Negative ids count from the end, as list indices do.
    const int64_t n = static_cast<int64_t>(sh.rules().size());
    // With three rules, -1 means rule 2, while -4 gives -1 and is refused. Ids past the end are
    // refused by Shredder::derive.
    const int64_t id = *r < 0 ? *r + n : *r;
    if (id < 0) throw IndexError("list index out of range");
    return sh.derive(static_cast<uint64_t>(id), cols);
  });
  return decode_text(text, s.codec());
}

void emit(ShredState& s, py::handle value, py::handle path, py::handle tape) {
  FlatValue flat;
  flatten_value(value, s.codec(), flat);
  const std::string p = encode_text(path, s.codec());
  // Tokens gather in a local string because the tape is a Python object and must not be touched
  // without the GIL.
  const std::string tokens = s.locked([&](Shredder& sh) {
    std::string out;
    sh.emit(flat.text, flat.events.data(), sh.node_for_path(p), out);
    return out;
  });
  if (PyByteArray_Check(tape.ptr())) {
    // Read after the GIL is back, as another thread may have changed the tape meanwhile.
    const Py_ssize_t old = PyByteArray_GET_SIZE(tape.ptr());
    if (PyByteArray_Resize(tape.ptr(), old + static_cast<Py_ssize_t>(tokens.size())) != 0)
      throw py::error_already_set();
    // Resizing can move the buffer, so its address is fetched only now.
    std::copy(tokens.begin(), tokens.end(), PyByteArray_AS_STRING(tape.ptr()) + old);
  } else {
    tape.attr("extend")(py::bytes(tokens));
  }
}

uint64_t derived_count(ShredState& s) {
  return s.locked([](Shredder& sh) { return sh.derived_count(); });
}

}  // namespace detail

}  // namespace qz7::json::py
