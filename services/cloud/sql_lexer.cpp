/*
 * Turns a statement into tokens and number or text tokens into values. At each position that is
 * not white space, tokenize tries the matchers one after another; each gives the end of its match
 * or nullopt, and the first success becomes a Token holding offsets into the statement. The views
 * returned here point into the caller's text, which must outlive them, while literal copies what
 * it keeps. unquote_ident and literal rely on the shapes the matchers guarantee, so they expect
 * token text rather than arbitrary input.
 */
#include "services/cloud/sql_lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "codecs/osm/unicode_classes.h"

namespace qz7::cloud::sql {
namespace {

using osm::digit_value;
using osm::is_space;

bool is_bare_start(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits are ASCII here, unlike in is_digit. As ".", "/" and "-" continue a word, logs/app.csv is
// one token, and so is a-b.
bool is_bare_rest(char32_t c) {
  return is_bare_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
}
bool is_digit(char32_t c) { return digit_value(static_cast<uint32_t>(c)) >= 0; }

// The end of the text literal opening at i (a single quote), or nullopt when the
// alternative does not match there. The items are matched greedily: a code point
// other than a quote, or a doubled quote; a lone quote closes. Reaching the end, the
// engine would give items back one at a time until a quote follows, which is the
// first quote of the last doubled pair.
std::optional<size_t> match_str(std::u32string_view s, size_t i) {
  size_t p = i + 1;
  // For 'a''b without a closing quote, the pair at 2 is remembered and the result is 3: the token
  // is 'a' and scanning resumes at the second quote.
  std::optional<size_t> last_pair;
  while (p < s.size()) {
    if (s[p] != U'\'') {
      ++p;
    } else if (p + 1 < s.size() && s[p + 1] == U'\'') {
      last_pair = p;
      p += 2;
    } else {
      return p + 1;
    }
  }
  if (last_pair) return *last_pair + 1;
  return std::nullopt;
}

std::optional<size_t> match_num(std::u32string_view s, size_t i) {
  size_t p = i;
  if (p < s.size() && s[p] == U'-') ++p;
  const size_t digits = p;
  while (p < s.size() && is_digit(s[p])) ++p;
  if (p == digits) return std::nullopt;
  // The point needs a digit after it: "1." ends after the 1, and tokenize then refuses the point,
  // which starts no token.
  if (p + 1 < s.size() && s[p] == U'.' && is_digit(s[p + 1])) {
    p += 2;
    while (p < s.size() && is_digit(s[p])) ++p;
  }
  return p;
}

std::optional<size_t> match_op(std::u32string_view s, size_t i) {
  const char32_t c = s[i];
  // Zero stands for the end of the text, so a final "<" still matches alone, while a final "!"
  // matches nothing.
  const char32_t n = i + 1 < s.size() ? s[i + 1] : 0;
  if ((c == U'<' && (n == U'=' || n == U'>')) || (c == U'>' && n == U'=') || (c == U'!' && n == U'=')) return i + 2;
  if (c == U'=' || c == U'<' || c == U'>') return i + 1;
  return std::nullopt;
}

std::optional<size_t> match_ident(std::u32string_view s, size_t i) {
  const char32_t c = s[i];
  if (c == U'"' || c == U'`') {
    size_t p = i + 1;
    while (p < s.size() && s[p] != c) ++p;
    // Unclosed or empty quotes do not match, so a quoted token has at least one code point between
    // its quotes.
    if (p == s.size() || p == i + 1) return std::nullopt;
    return p + 1;
  }
  if (!is_bare_start(c)) return std::nullopt;
  size_t p = i + 1;
  while (p < s.size() && is_bare_rest(s[p])) ++p;
  return p;
}

}  // namespace

// tokenize does not read this text; a change to the pattern needs the same change in the matchers
// above.
const char* const TOKEN_PATTERN = R"RE(
    \s*(?:
        (?P<str>'(?:[^']|'')*')          # 'single quoted' with '' escape
      | (?P<num>-?\d+(?:\.\d+)?)
      | (?P<op><=|>=|<>|!=|=|<|>)
      | (?P<punc>[(),*])
      | (?P<ident>"[^"]+"|`[^`]+`|[A-Za-z_][A-Za-z0-9_./-]*)
    )
)RE";

const char* kind_name(TokKind k) {
  switch (k) {
    case TokKind::str:
      return "str";
    case TokKind::num:
      return "num";
    case TokKind::op:
      return "op";
    case TokKind::punc:
      return "punc";
    case TokKind::ident:
      return "ident";
  }
  return "";
}

std::vector<Token> tokenize(std::u32string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    const char32_t c = sql[i];
    if (is_space(static_cast<uint32_t>(c))) {
      ++i;
      continue;
    }
    std::optional<size_t> end;
    // kind is set before each attempt, so it names the alternative that finally sets end.
    TokKind kind = TokKind::str;
    if (c == U'\'') end = match_str(sql, i);
    if (!end) {
      kind = TokKind::num;
      end = match_num(sql, i);
    }
    if (!end) {
      kind = TokKind::op;
      end = match_op(sql, i);
    }
    if (!end && (c == U'(' || c == U')' || c == U',' || c == U'*')) {
      kind = TokKind::punc;
      end = i + 1;
    }
    if (!end) {
      kind = TokKind::ident;
      end = match_ident(sql, i);
    }
    if (!end) throw Refusal("unexpected character at " + std::to_string(i) + ": ", std::u32string(1, c));
    // Each match ends past i, so the loop advances and no token is empty.
    out.push_back(Token{kind, i, *end});
    i = *end;
  }
  return out;
}

std::u32string_view unquote_ident(std::u32string_view t) {
  if (!t.empty() && (t.front() == U'"' || t.front() == U'`')) return t.substr(1, t.size() - 2);
  return t;
}

std::u32string_view strip_space(std::u32string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<uint32_t>(s[b]))) ++b;
  while (e > b && is_space(static_cast<uint32_t>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string ascii_digits(std::u32string_view digits) {
  std::string out;
  out.reserve(digits.size());
  // Needs decimal digits only: a sign or point must be cut off first, as literal does.
  for (char32_t c : digits) out.push_back(static_cast<char>('0' + digit_value(static_cast<uint32_t>(c))));
  return out;
}

pushdown::Num Literal::num() const {
  if (kind == Kind::real) return pushdown::Num::of_real(real);
  return pushdown::Num::of_digits(negative, digits);
}

Literal literal(std::optional<TokKind> kind, std::u32string_view text) {
  Literal v;
  if (kind == TokKind::str) {
    v.kind = Literal::Kind::text;
    const std::u32string_view inner = text.substr(1, text.size() - 2);
    v.text.reserve(inner.size());
    for (size_t p = 0; p < inner.size(); ++p) {
      v.text.push_back(inner[p]);
      // Skips the second quote of a pair: it''s gives it's.
      if (inner[p] == U'\'' && p + 1 < inner.size() && inner[p + 1] == U'\'') ++p;
    }
    return v;
  }
  if (kind == TokKind::num) {
    v.negative = !text.empty() && text.front() == U'-';
    const std::u32string_view body = text.substr(v.negative ? 1 : 0);
    const size_t point = body.find(U'.');
    if (point == std::u32string_view::npos) {
      // The sign is not counted, but leading zeros are; numbers with a point skip this limit.
      if (body.size() > MAX_INT_DIGITS) throw Refusal("number out of range");
      v.kind = Literal::Kind::integer;
      v.digits = ascii_digits(body);
      return v;
    }
    // The double nearest to the decimal value (strtod rounds correctly; beyond the
    // range it gives an infinity, below it a zero, of the written sign).
    std::string ascii;
    // Rebuilt in ASCII because strtod does not read digits of other scripts; the sign goes in
    // first, so -0.0 keeps it.
    if (v.negative) ascii.push_back('-');
    ascii += ascii_digits(body.substr(0, point));
    ascii.push_back('.');
    ascii += ascii_digits(body.substr(point + 1));
    v.kind = Literal::Kind::real;
    v.real = std::strtod(ascii.c_str(), nullptr);
    return v;
  }
  if (!kind) throw Refusal::with_none("expected a literal, got ");
  throw Refusal("expected a literal, got ", std::u32string(text));
}

}  // namespace qz7::cloud::sql
