// The HTML report pages of the tools: inserted values escaped, pages written whole.
#pragma once

#include <string>
#include <string_view>

namespace qz7::tools {

// text with "&", "<", ">", '"' and "'" replaced by "&amp;", "&lt;", "&gt;", "&quot;"
// and "&#x27;", as the interpreter's html.escape(text) does; every other byte as it is.
// Every value a report inserts goes through this, so no file name, path or manifest
// text can add markup to a page.
std::string html_escape(std::string_view text);

// Writes a report page to path: a temporary file beside it, renamed over it when
// complete (a failure leaves an existing file as it was). Bytes of text that are not
// UTF-8 (file names that do not decode) are written as U+FFFD, so the page is always
// valid UTF-8. SysError when the file cannot be written.
void write_page(const std::string& path, std::string_view text);

}  // namespace qz7::tools
