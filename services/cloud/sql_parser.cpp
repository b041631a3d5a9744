#include "services/cloud/sql_parser.h"

#include <limits>

namespace qz7::cloud::sql {
namespace {

// The token cursor of one parse: peek, take and kw over its own tokens and position.
class Cursor {
 public:
  Cursor(std::u32string_view text, std::vector<Token> toks) : text_(text), toks_(std::move(toks)) {}

  // The token at the position, or nullopt at or past the end.
  std::optional<Token> peek() const {
    if (pos_ < toks_.size()) return toks_[pos_];
    return std::nullopt;
  }
  // peek, then one step on (also at the end).
  std::optional<Token> take() {
    auto t = peek();
    ++pos_;
    return t;
  }
  // Whether the token at the position is the bare word `word` in any case.
  bool kw(std::string_view word) const {
    const auto t = peek();
    return t && is_word(*t, word);
  }
  bool is_word(const Token& t, std::string_view word) const {
    if (t.kind != TokKind::ident || t.end - t.begin != word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char32_t c = text_[t.begin + k];
      if (c >= U'A' && c <= U'Z') c += 32;
      if (c != static_cast<char32_t>(word[k])) return false;
    }
    return true;
  }
  bool is_punc(const std::optional<Token>& t, char32_t c) const {
    return t && t->kind == TokKind::punc && text_[t->begin] == c;
  }
  std::u32string_view text(const Token& t) const { return text_.substr(t.begin, t.end - t.begin); }
  Literal literal_of(const std::optional<Token>& t) const {
    if (!t) return literal(std::nullopt, {});
    return literal(t->kind, text(*t));
  }
  bool at_end() const { return pos_ == toks_.size(); }

  // Refuses the name t when a "(" follows it: a function call, which the subset does
  // not have; where says what the place takes instead.
  void refuse_call(const Token& t, const char* where) const {
    if (is_punc(peek(), U'('))
      throw Refusal("", std::u32string(unquote_ident(text(t))),
                    std::string(" is a function: functions and aggregates are not supported; ") + where);
  }

 private:
  std::u32string_view text_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
};

// The value of a LIMIT token (digits of any script after an optional "-"), held in
// 64 bits: a larger magnitude saturates.
int64_t limit_value(std::u32string_view text) {
  const bool negative = !text.empty() && text.front() == U'-';
  const std::string digits = ascii_digits(text.substr(negative ? 1 : 0));
  uint64_t mag = 0;
  constexpr uint64_t cap = uint64_t{1} << 63;
  for (char d : digits) {
    const uint64_t digit = static_cast<uint64_t>(d - '0');
    if (mag > (cap - digit) / 10) {
      mag = cap;
      break;
    }
    mag = mag * 10 + digit;
  }
  if (negative) return mag >= cap ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return mag >= cap ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag);
}

}  // namespace

std::u32string_view normalize_statement(std::u32string_view sql) {
  sql = strip_space(sql);
  while (!sql.empty() && sql.back() == U';') sql.remove_suffix(1);
  return sql;
}

Statement parse_statement(std::u32string_view sql) {
  sql = normalize_statement(sql);
  Cursor cur(sql, tokenize(sql));
  Statement st;

  if (!cur.kw("select")) throw Refusal("query must start with SELECT");
  cur.take();
  if (cur.is_punc(cur.peek(), U'*')) {
    cur.take();
  } else {
    std::vector<std::u32string> names;
    while (true) {
      const auto t = cur.take();
      if (!t || t->kind != TokKind::ident) throw Refusal("expected a column name in the SELECT list");
      cur.refuse_call(*t, "the SELECT list takes * or column names");
      names.emplace_back(unquote_ident(cur.text(*t)));
      if (!cur.is_punc(cur.peek(), U',')) break;
      cur.take();
    }
    st.select = std::move(names);
  }
  if (!cur.kw("from")) throw Refusal("expected FROM");
  cur.take();
  const auto obj = cur.take();
  if (!obj || obj->kind != TokKind::ident) throw Refusal("expected an object name after FROM");
  st.object = unquote_ident(cur.text(*obj));

  if (cur.kw("where")) {
    cur.take();
    while (true) {
      const auto col = cur.take();
      if (!col || col->kind != TokKind::ident) throw Refusal("expected a column name in WHERE");
      cur.refuse_call(*col, "WHERE compares a column name with a literal");
      std::u32string column(unquote_ident(cur.text(*col)));
      const auto op = cur.take();
      if (op && cur.is_word(*op, "between")) {
        Literal lo = cur.literal_of(cur.take());
        if (!cur.kw("and")) throw Refusal("BETWEEN requires AND");
        cur.take();
        Literal hi = cur.literal_of(cur.take());
        st.conditions.push_back(Condition{column, ">=", std::move(lo)});
        st.conditions.push_back(Condition{std::move(column), "<=", std::move(hi)});
      } else if (op && op->kind == TokKind::op) {
        const std::u32string_view o = cur.text(*op);
        if (o == U"!=" || o == U"<>") throw Refusal("the <> / != operator is not supported in v1");
        Literal v = cur.literal_of(cur.take());
        st.conditions.push_back(Condition{std::move(column), std::string(o.begin(), o.end()), std::move(v)});
      } else {
        throw Refusal("expected an operator after ", std::move(column));
      }
      if (!cur.kw("and")) break;
      cur.take();
    }
  }
  if (cur.kw("limit")) {
    cur.take();
    const auto t = cur.take();
    if (!t || t->kind != TokKind::num || cur.text(*t).find(U'.') != std::u32string_view::npos)
      throw Refusal("LIMIT requires an integer");
    st.limit = limit_value(cur.text(*t));
  }
  if (!cur.at_end()) {
    // Every step that takes a token looks at it, so the position never passes the end
    // without a refusal: the next token exists.
    const auto next = cur.peek();
    if (!next) throw Refusal::with_none("unexpected trailing tokens near ");
    throw Refusal("unexpected trailing tokens near ", std::u32string(cur.text(*next)));
  }
  return st;
}

}  // namespace qz7::cloud::sql
