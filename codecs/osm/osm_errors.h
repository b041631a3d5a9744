// Errors of the OSM codecs beyond the support library's (framework/support/errors.h).
// The modules translate them to the interpreter's exceptions (py_osm_errors.h).
#pragma once

#include <string>

#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::osm {

// A value too large for the platform: OverflowError.
struct OverflowError : Error {
  using Error::Error;
};

// A member type code outside MEMBER_TYPE_INV: KeyError(code).
struct MemberTypeError : Error {
  explicit MemberTypeError(u128 c) : Error("member type code"), code(c) {}
  u128 code;
};

// Bytes that are not strict UTF-8: the interpreter's UnicodeDecodeError for these bytes.
struct Utf8Error : Error {
  explicit Utf8Error(std::string b) : Error("invalid UTF-8"), bytes(std::move(b)) {}
  std::string bytes;
};

}  // namespace qz7::osm
