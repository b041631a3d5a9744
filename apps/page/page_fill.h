// Filling the page template: the script literals, the archive and the decoder in
// base64 and the loader script, each put where its placeholder stands.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qz7::page {

// What goes into one page. The literals are JSON texts (see script_literal); the
// archive and the decoder module are raw bytes, written in base64; the loader script
// is inserted as it is.
struct PageParts {
  std::string name, title, subtitle, cols, site;
  // The records of the archive's verbatim lines (a JSON array of rows of texts, or
  // null) and how many it could not read (a JSON number, -1 when none were read).
  std::string records = "null", unread = "-1";
  // The data rows of the groups that are lines of those records (a JSON array).
  std::string absorbed = "[]";
  // Per record, the data rows of the groups before it (a JSON array), or null.
  std::string places = "null";
  // Per column of the page, the column of the blocks it is, -1 for one only those
  // records hold (a JSON array), or null when the page's columns are the blocks' own.
  std::string stored = "null";
  // Per column of the page, 1 where its values are JSON texts (an NDJSON field whose
  // values mix kinds), 0 elsewhere (a JSON array), or null when none is.
  std::string json_texts = "null";
  std::string_view archive, decoder, loader;
};

// Writes the filled page to out, piece by piece, in order. Every placeholder of the
// template ("__NAME__", "__TITLE__", "__SUBTITLE__", "__COLS__", "__SITE__",
// "__RECORDS__", "__UNREAD__", "__ABSORBED__", "__PLACES__", "__STORED__", "__JSON_TEXTS__",
// "__DATA_B64__", "__WASM_B64__", "/*__GLUE__*/") is replaced in one pass over the
// template only: an inserted value is never scanned again, so a title that holds a
// placeholder's text stays as it is. Base64 is the standard alphabet with "=" padding
// and no line breaks, produced in slices (the page is never held whole).
void fill_page(std::string_view tmpl, const PageParts& parts, const std::function<void(std::string_view)>& out);

// A JSON text made safe inside an inline script: "<", ">" and "&" are written as
// \u003c, \u003e and \u0026, so no value can close the script element or start a
// comment; the value the script reads is unchanged. REQUIRES: json is the output of a
// JSON writer (these characters can then stand only inside strings).
std::string script_literal(std::string_view json);

// True when text holds "</script" in any mix of case.
bool contains_script_end(std::string_view text);

// The text with every CR LF and every lone CR turned into LF.
std::string lf_line_ends(std::string_view text);

}  // namespace qz7::page
