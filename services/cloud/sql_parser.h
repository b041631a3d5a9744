// The statement parser of the cloud store's SQL subset: one SELECT over one stored
// object, an optional conjunction of comparisons and an optional row limit.
//
// Plain C++ over code points; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/cloud/sql_lexer.h"

namespace qz7::cloud::sql {

// One comparison of the WHERE clause: column, operator ("=", ">=", "<=", ">" or "<")
// and value.
struct Condition {
  std::u32string column;
  std::string op;
  Literal value;
};

struct Statement {
  std::u32string object;                           // the key after FROM, unquoted
  std::optional<std::vector<std::u32string>> select;  // nullopt for "*"; never empty
  std::vector<Condition> conditions;               // in statement order
  std::optional<int64_t> limit;                    // saturated to the 64-bit range
};

// The statement text as the parser reads it: without surrounding white space, then
// without every trailing ";".
std::u32string_view normalize_statement(std::u32string_view sql);

// Parses sql in one left-to-right pass over its tokens with one token of lookahead:
//   SELECT (* | name {, name}) FROM name [WHERE cond {AND cond}] [LIMIT integer]
//   cond = name op literal | name BETWEEN literal AND literal
// Keywords are bare words in any case, recognised only where the grammar looks for
// one; quoted names never are. BETWEEN lo AND hi gives (name, ">=", lo) and then
// (name, "<=", hi). Throws Refusal with the subset's messages:
//   "query must start with SELECT", "expected a column name in the SELECT list",
//   "expected FROM", "expected an object name after FROM",
//   "expected a column name in WHERE", "expected an operator after " + repr(column),
//   "the <> / != operator is not supported in v1", "BETWEEN requires AND",
//   "LIMIT requires an integer", "unexpected trailing tokens near " + repr(text),
// and those of tokenize and literal (positions count in the normalised text).
Statement parse_statement(std::u32string_view sql);

}  // namespace qz7::cloud::sql
