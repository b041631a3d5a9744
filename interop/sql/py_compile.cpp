// The statement compiler: tokens, literals, the statement's grammar, and the
// conditions on one column combined into one record.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// The first character of a token, or 0 for an empty one.
Py_UCS4 first_char(py::handle t) {
  if (!PyUnicode_Check(t.ptr()) || PyUnicode_GET_LENGTH(t.ptr()) == 0) return 0;
  return PyUnicode_READ_CHAR(t.ptr(), 0);
}

bool is_keyword(py::handle t) {
  py::object u = up(t);
  for (const char* k : {"SELECT", "FROM", "WHERE", "AND", "BETWEEN"})
    if (is(u, k)) return true;
  return false;
}

bool is_number(py::handle t) {
  const Py_UCS4 c = first_char(t);
  return c == '-' || Py_UNICODE_ISDIGIT(c);
}

bool is_word(py::handle t) {
  const Py_UCS4 c = first_char(t);
  return c == '_' || (c < 128 && Py_UNICODE_ISALPHA(c));
}

[[noreturn]] void refuse(const py::str& message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

// The text between a quoted token's quotes, each doubled quote made single.
py::object unquoted(py::handle t, const char* quote) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
  py::object inner = steal(PyUnicode_Substring(t.ptr(), std::min<Py_ssize_t>(1, n), std::max<Py_ssize_t>(n - 1, 1)));
  const std::string pair = std::string(quote) + quote;
  return inner.attr("replace")(py::str(pair), py::str(quote));
}

// The tokens of a statement, read front to back.
class Tokens {
 public:
  explicit Tokens(py::list tokens) : tokens_(std::move(tokens)), n_(py::len(tokens_)) {}

  bool more() const { return i_ < n_; }
  py::object peek() const { return tokens_[i_]; }
  py::object next() { return tokens_[i_++]; }
  bool at_word(const char* keyword) const { return more() && is(up(peek()), keyword); }
  // The token before the current one (the last one read).
  py::object last() const { return tokens_[i_ - 1]; }

  // The next token of a condition; the end of the statement is an incomplete
  // condition after the last token read.
  py::object condition_part() {
    if (!more()) refuse(py::str("incomplete condition after ") + py::repr(last()));
    return next();
  }

  // The next token of the statement's head (projection, FROM).
  py::object statement_part() {
    if (!more()) refuse(py::str("incomplete statement after ") + py::repr(last()));
    return next();
  }

  [[noreturn]] void unexpected(const char* expected) const {
    refuse(py::str("unexpected ") + py::repr(peek()) + py::str(": expected ") + py::str(expected));
  }

 private:
  py::list tokens_;
  size_t n_;
  size_t i_ = 0;
};

// A column reference: a word that is no keyword, a column number, or a name in double
// quotes (doubled quotes made single).
py::object column_reference(Tokens& toks, bool in_condition) {
  py::object t = in_condition ? toks.condition_part() : toks.statement_part();
  if (first_char(t) == '"') return unquoted(t, "\"");
  if ((is_word(t) && !is_keyword(t)) || is_number(t)) return t;
  refuse(py::str("unexpected ") + py::repr(t) + py::str(": expected a column"));
}

// A value: a number, or a text in single quotes.
py::object value_literal(Tokens& toks) {
  py::object t = toks.condition_part();
  if (first_char(t) == '\'' || is_number(t)) return litval(t);
  refuse(py::str("unexpected ") + py::repr(t) + py::str(": expected a number or a text in single quotes"));
}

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
    refuse(py::str("parse error near ") + py::repr(snippet));
  }
  return tokens;
}

py::tuple litval(py::handle t) {
  const Py_UCS4 c = first_char(t);
  if (c == '\'') return py::make_tuple("str", unquoted(t, "'"));
  if (c == '"') return py::make_tuple("str", unquoted(t, "\""));
  return py::make_tuple("num", t);
}

Statement parse_statement(py::handle query) {
  Tokens toks(tokenize(query));
  if (!toks.at_word("SELECT")) throw ValueError("query must start with SELECT");
  toks.next();

  Statement st;
  st.select = py::none();
  const char* after_head = "',', FROM, WHERE or the end of the statement";
  if (toks.more() && is(toks.peek(), "*")) {
    after_head = "FROM, WHERE or the end of the statement";
    toks.next();
  } else {
    py::list columns;
    columns.append(column_reference(toks, false));
    while (toks.more() && is(toks.peek(), ",")) {
      toks.next();
      columns.append(column_reference(toks, false));
    }
    st.select = columns;
  }

  // The archive is the table: FROM names it under any name.
  if (toks.at_word("FROM")) {
    toks.next();
    after_head = "WHERE or the end of the statement";
    py::object name = toks.statement_part();
    const Py_UCS4 c = first_char(name);
    if (!(c == '"' || c == '\'' || (is_word(name) && !is_keyword(name))))
      refuse(py::str("unexpected ") + py::repr(name) + py::str(": expected a table name"));
  }

  if (toks.at_word("WHERE")) {
    toks.next();
    for (;;) {
      Condition c;
      c.column = column_reference(toks, true);
      c.op = up(toks.condition_part());
      if (is(c.op, "BETWEEN")) {
        c.lo = value_literal(toks);
        if (!toks.more()) refuse(py::str("incomplete condition after ") + py::repr(toks.last()));
        if (!toks.at_word("AND")) throw ValueError("BETWEEN expects AND");
        toks.next();
        c.hi = value_literal(toks);
      } else if (is(c.op, ">=") || is(c.op, ">")) {
        c.lo = value_literal(toks);
      } else if (is(c.op, "<=") || is(c.op, "<")) {
        c.hi = value_literal(toks);
      } else if (is(c.op, "=")) {
        c.eq = value_literal(toks);
      } else {
        refuse(py::str("unsupported operator ") + py::repr(c.op));
      }
      st.conditions.push_back(std::move(c));
      if (!toks.at_word("AND")) break;
      toks.next();
    }
    if (toks.more()) toks.unexpected("AND or the end of the statement");
  }
  if (toks.more()) toks.unexpected(after_head);
  return st;
}

py::tuple compile_sql(py::handle query) {
  Statement st = parse_statement(query);
  py::dict conds;
  for (const Condition& c : st.conditions) {
    py::object found = steal(PyObject_CallMethod(conds.ptr(), "get", "O", c.column.ptr()));
    if (found.is_none()) {
      conds[c.column] = record_of(c);
    } else {
      conds[c.column] = merged_records(c.column, found, record_of(c));
    }
  }
  return py::make_tuple(st.select, conds);
}

}  // namespace qz7::py::sql
