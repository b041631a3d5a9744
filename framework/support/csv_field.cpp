#include "csv_field.h"

namespace qz7 {

void append_csv_field(std::string& out, std::string_view field) { append_csv_field(out, field, ","); }

void append_csv_field(std::string& out, std::string_view field, std::string_view delim) {
  const char specials[] = {delim.size() == 1 ? delim[0] : '"', '"', '\r', '\n'};
  const bool plain = field.find_first_of(std::string_view(specials, sizeof specials)) == std::string_view::npos &&
                     (delim.size() == 1 || field.find(delim) == std::string_view::npos);
  if (plain) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (size_t at = 0;;) {
    const size_t q = field.find('"', at);
    if (q == std::string_view::npos) {
      out.append(field.substr(at));
      break;
    }
    out.append(field.substr(at, q + 1 - at));
    out.push_back('"');
    at = q + 1;
  }
  out.push_back('"');
}

}  // namespace qz7
