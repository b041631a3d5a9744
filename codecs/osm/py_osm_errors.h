// Translation of the OSM codecs' own errors (osm_errors.h) to the interpreter's
// exceptions, for the module being initialised. Call after
// qz7::py::install_error_translators(), so these are tried first.
#pragma once

namespace qz7::osm::py {

// OverflowError -> OverflowError; MemberTypeError -> KeyError(code as int);
// Utf8Error -> the UnicodeDecodeError strict UTF-8 decoding of its bytes raises.
void install_osm_error_translators();

}  // namespace qz7::osm::py
