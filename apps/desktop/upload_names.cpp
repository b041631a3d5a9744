#include "apps/desktop/upload_names.h"

namespace qz7::desktop {

std::string upload_name(std::optional<std::string_view> x_filename) {
  if (!x_filename) return "input.bin";
  const size_t slash = x_filename->rfind('/');
  const std::string_view last = slash == std::string_view::npos ? *x_filename : x_filename->substr(slash + 1);
  return last.empty() ? "input.bin" : std::string(last);
}

std::string container_name(std::string_view upload) { return std::string(upload) + ".qz7"; }

std::string page_name(std::string_view upload) {
  if (upload.ends_with(".qz7")) upload.remove_suffix(4);
  return std::string(upload) + ".quorvane.html";
}

bool is_queryable_domain(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

}  // namespace qz7::desktop
