// The lexical layer of the cloud store's SQL subset: tokens, identifier names and
// literal values of statements such as
//   SELECT a, b FROM logs/app.csv WHERE c >= 10 AND d = 'x' LIMIT 5
//
// Statements are sequences of code points (std::u32string); positions count code
// points. White space and decimal digits are the interpreter's own classes
// (str.isspace, and \d of a str pattern: Unicode category Nd). Nothing here touches
// Python; every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pushdown/predicates.h"
#include "framework/support/errors.h"

namespace qz7::cloud::sql {

// A statement outside the subset. The message is prefix, followed, when quoted is
// set, by the interpreter's repr of that text, or "None" when none is set.
struct Refusal : Error {
  explicit Refusal(std::string prefix) : Error(prefix), prefix(std::move(prefix)) {}
  Refusal(std::string prefix, std::u32string quoted, std::string suffix = {})
      : Error(prefix), prefix(std::move(prefix)), quoted(std::move(quoted)), suffix(std::move(suffix)) {}
  static Refusal with_none(std::string prefix) {
    Refusal r(std::move(prefix));
    r.none = true;
    return r;
  }
  std::string prefix;
  std::optional<std::u32string> quoted;
  std::string suffix;  // after the quoted text
  bool none = false;
};

// The five alternatives of the token pattern, tried in this order.
enum class TokKind : uint8_t { str, num, op, punc, ident };
const char* kind_name(TokKind k);

// One token: its kind and the code points [begin, end) of the statement it matched,
// quote characters included.
struct Token {
  TokKind kind;
  size_t begin, end;
};

// The token pattern, as the re module's verbose syntax writes it; the scanner below
// matches exactly what it matches.
extern const char* const TOKEN_PATTERN;

// The tokens of sql, left to right: white space between tokens is skipped, and at
// each other position the first alternative that matches there wins:
//   str    '(?:[^']|'')*'   (a doubled quote that the text does not close again gives
//                            its first quote back as the closing one)
//   num    -?\d+(?:\.\d+)?
//   op     <= >= <> != = < >
//   punc   ( ) , *
//   ident  "[^"]+"  or  `[^`]+`  or  [A-Za-z_][A-Za-z0-9_./-]*
// One pass: every code point is looked at a bounded number of times. Throws Refusal
// "unexpected character at <i>: " + repr of the code point at the first position
// where no token starts.
std::vector<Token> tokenize(std::u32string_view sql);

// The name an identifier token stands for: without its first and last code point
// when it begins with a double quote or a backquote, otherwise unchanged.
std::u32string_view unquote_ident(std::u32string_view t);

// A literal value: a text, an integer of any size (at most MAX_INT_DIGITS digits) or
// a double.
struct Literal {
  enum class Kind : uint8_t { text, integer, real };
  Kind kind = Kind::text;
  std::u32string text;   // text
  bool negative = false;  // integer: sign and ASCII decimal digits of the magnitude
  std::string digits;
  double real = 0;  // real

  // The exact value of a number (an integer or a double).
  pushdown::Num num() const;
};

// Longest integer literal, in digits: the interpreter's limit on converting text to
// an integer. A longer one is refused with "number out of range".
inline constexpr size_t MAX_INT_DIGITS = 4300;

// The value of a literal token: kind str gives the text between the quotes with
// every doubled quote made single; kind num an integer, or, with a point, the
// nearest double. Any other kind, or none (the end of the statement), is refused with
// "expected a literal, got " + repr of text (None without a token).
Literal literal(std::optional<TokKind> kind, std::u32string_view text);

// str.strip() of the interpreter: the view without leading and trailing white space.
std::u32string_view strip_space(std::u32string_view s);

// The ASCII digits of a run of decimal digits of any script.
std::string ascii_digits(std::u32string_view digits);

}  // namespace qz7::cloud::sql
