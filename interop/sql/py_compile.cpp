// The statement compiler: tokens, literals, the projection and the conditions.
#include <string>

#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "interop/sql/py_sql.h"

namespace qz7::py::sql {

namespace {

// Whether token is the str text exactly.
bool is(py::handle token, const char* text) {
  return PyUnicode_Check(token.ptr()) && PyUnicode_CompareWithASCIIString(token.ptr(), text) == 0;
}

// t.upper() for a non-empty token, else t itself.
py::object up(py::handle t) {
  if (PyUnicode_Check(t.ptr()) && PyUnicode_GET_LENGTH(t.ptr()) == 0) return py::reinterpret_borrow<py::object>(t);
  return py::reinterpret_borrow<py::object>(t).attr("upper")();
}

// The tokens of a statement, read front to back; running past the end is the
// interpreter's IndexError for a list.
class Tokens {
 public:
  explicit Tokens(py::list tokens) : tokens_(std::move(tokens)), n_(py::len(tokens_)) {}

  bool more() const { return i_ < n_; }
  py::object peek() const {
    if (i_ >= n_) throw IndexError("list index out of range");
    return tokens_[i_];
  }
  py::object next() {
    py::object t = peek();
    ++i_;
    return t;
  }
  void skip() { ++i_; }
  bool at_word(const char* keyword) const { return more() && is(up(peek()), keyword); }

 private:
  py::list tokens_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

py::list tokenize(py::handle s) {
  py::object match = py::module_::import("qz7_sql").attr("_TOK").attr("match");
  py::list tokens;
  const Py_ssize_t n = PyObject_Length(s.ptr());
  if (n < 0) throw py::error_already_set();
  Py_ssize_t pos = 0;
  while (pos < n) {
    py::object m = match(s, pos);
    if (!m.is_none()) {
      tokens.append(m.attr("group")(1));
      pos = m.attr("end")().cast<Py_ssize_t>();
      continue;
    }
    py::object rest = steal(PySequence_GetSlice(s.ptr(), pos, n));
    if (py::len(rest.attr("strip")()) == 0) break;
    py::object snippet = steal(PySequence_GetSlice(s.ptr(), pos, pos + 24));
    PyErr_SetObject(PyExc_ValueError, (py::str("parse error near ") + py::repr(snippet)).ptr());
    throw py::error_already_set();
  }
  return tokens;
}

py::tuple litval(py::handle t) {
  const Py_ssize_t n = PyObject_Length(t.ptr());
  if (n < 0) throw py::error_already_set();
  if (n > 0) {
    py::object first = steal(PySequence_GetItem(t.ptr(), 0));
    if (is(first, "'") || is(first, "\"")) return py::make_tuple("str", steal(PySequence_GetSlice(t.ptr(), 1, n - 1)));
  }
  return py::make_tuple("num", t);
}

py::tuple compile_sql(py::handle query) {
  Tokens toks(tokenize(query));
  if (!toks.at_word("SELECT")) throw ValueError("query must start with SELECT");
  toks.skip();

  py::object select = py::none();
  if (toks.more() && is(toks.peek(), "*")) {
    toks.skip();
  } else {
    // Every token up to WHERE is a column reference, keywords and operators included;
    // commas only separate.
    py::list columns;
    while (toks.more() && !toks.at_word("WHERE")) {
      py::object t = toks.next();
      if (!is(t, ",")) columns.append(t);
    }
    select = columns;
  }

  py::dict conds;
  if (toks.at_word("WHERE")) {
    toks.skip();
    while (toks.more()) {
      py::object col = toks.next();
      py::object op = up(toks.next());
      py::object found = steal(PyObject_CallMethod(conds.ptr(), "get", "O", col.ptr()));
      py::dict rec;
      if (found.is_none()) {
        conds[col] = rec;
      } else {
        rec = found;
      }
      if (is(op, "BETWEEN")) {
        rec["lo"] = litval(toks.next());
        if (!is(up(toks.peek()), "AND")) throw ValueError("BETWEEN expects AND");
        toks.skip();
        rec["hi"] = litval(toks.next());
      } else if (is(op, ">=") || is(op, ">")) {
        rec["lo"] = litval(toks.next());
        rec["lo_excl"] = py::bool_(is(op, ">"));
      } else if (is(op, "<=") || is(op, "<")) {
        rec["hi"] = litval(toks.next());
        rec["hi_excl"] = py::bool_(is(op, "<"));
      } else if (is(op, "=")) {
        rec["eq"] = litval(toks.next());
      } else {
        PyErr_SetObject(PyExc_ValueError, (py::str("unsupported operator ") + py::repr(op)).ptr());
        throw py::error_already_set();
      }
      if (!toks.at_word("AND")) break;
      toks.skip();
    }
  }
  return py::make_tuple(select, conds);
}

}  // namespace qz7::py::sql
