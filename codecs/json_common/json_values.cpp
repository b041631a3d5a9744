#include "codecs/json_common/json_values.h"

#include <cstring>

#include "codecs/json_common/canonical.h"

namespace qz7::json {
namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view json_text(std::string_view v) {
  while (!v.empty() && json_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && json_space(v.back())) v.remove_suffix(1);
  return v;
}

JsonKind json_kind(std::string_view cell) {
  const std::string_view v = json_text(cell);
  if (v.empty() || v == "null") return JsonKind::null;
  const char c = v.front();
  if (c == '"') return JsonKind::string;
  if (v == "true" || v == "false") return JsonKind::boolean;
  if (c == '-' || (c >= '0' && c <= '9'))
    return v.find_first_of(".eE") == std::string_view::npos ? JsonKind::integer : JsonKind::number;
  return JsonKind::other;
}

std::string_view json_value(std::string_view cell, std::string& scratch) {
  const std::string_view v = json_text(cell);
  if (v.empty() || v == "null") return {};
  if (v.front() != '"') return v;
  // Most strings hold no escape: their value is the text between the quotes.
  if (v.size() >= 2 && v.back() == '"' && std::memchr(v.data(), '\\', v.size()) == nullptr)
    return v.substr(1, v.size() - 2);
  json::LiteralError err;
  if (!json::read_string_literal_utf8(v, scratch, err)) return v;
  return scratch;
}

}  // namespace qz7::json
