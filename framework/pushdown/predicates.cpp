#include "framework/pushdown/predicates.h"

namespace qz7::pushdown {

bool Matcher::accepts(std::string_view cell) const {
  switch (kind) {
    case Kind::range: {
      if (auto v = parse_int_cell(cell)) return within(lo, *v, hi);
      if (auto f = parse_float(cell)) return within(lo, Num::of_real(*f), hi);
      return false;
    }
    case Kind::frange: {
      const auto f = parse_float(cell);
      return f && flo <= *f && *f <= fhi;
    }
    case Kind::eq_text: {
      const std::string_view v = unquote(cell);
      return matchable && !v.empty() && (cell == text || v == text);
    }
    case Kind::eq_json:
      return false;
    case Kind::temporal: {
      const auto v = temporal_value(moments, cell);
      return v && within(lo, Num::of_int(*v), hi);
    }
  }
  return false;
}

bool Matcher::accepts_value(std::string_view value) const {
  if (kind == Kind::eq_text) return matchable && !value.empty() && value == text;
  if (kind == Kind::eq_json) return false;
  return accepts(value);
}

}  // namespace qz7::pushdown
