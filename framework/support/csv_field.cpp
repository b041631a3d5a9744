#include "csv_field.h"

namespace qz7 {

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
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
