// Errors of the NDJSON codecs that carry more than a message. The binding layer
// raises the interpreter's own classes for them (json_py.h).
#pragma once

#include <string>
#include <string_view>

#include "framework/support/errors.h"

namespace qz7::json {

// A value text that should be a JSON string literal is not one: json.JSONDecodeError
// with the message, the text and the offset.
struct JsonDecodeError : ValueError {
  JsonDecodeError(const char* msg, std::string_view doc, size_t pos)
      : ValueError(msg), doc(doc), pos(pos) {}
  std::string doc;
  size_t pos;
};

// Decoded text holds a character that Latin-1 cannot encode: UnicodeEncodeError.
struct Latin1EncodeError : ValueError {
  explicit Latin1EncodeError(char32_t ch) : ValueError("character not in range(256)"), ch(ch) {}
  char32_t ch;
};

// Bytes that must be UTF-8 are not: UnicodeDecodeError, rebuilt by the caller from
// data, which points into the caller's buffers.
struct Utf8DecodeError : ValueError {
  explicit Utf8DecodeError(std::string_view data) : ValueError("invalid UTF-8"), data(data) {}
  std::string_view data;
};

}  // namespace qz7::json
