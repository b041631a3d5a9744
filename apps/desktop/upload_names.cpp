/*
 * Derives output names from an upload's name by plain byte operations and words the refusal when a
 * name cannot be used, without touching the file system; the caller supplies the length limit.
 */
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
  // "a.csv.qz7" becomes "a.csv.quorvane.html", as does "a.csv".
  if (upload.ends_with(".qz7")) upload.remove_suffix(4);
  return std::string(upload) + ".quorvane.html";
}

std::optional<std::string> name_refusal(std::string_view upload, bool bears_name, size_t longest, size_t name_max) {
  if (upload.find('\0') != std::string_view::npos)
    return "the file name holds a NUL byte, which no file name can: rename the file and drop it again";
  if (bears_name && (upload == "." || upload == ".."))
    return "the file name \"" + std::string(upload) +
           "\" names a folder, not a file: rename the file and drop it again";
  if (longest <= name_max) return std::nullopt;
  // REQUIRES longest >= upload.size(), or the subtraction wraps. A 250-byte name with longest 262
  // and a limit of 255 has 12 bytes added, so the message allows 243.
  const size_t added = longest - upload.size();
  const size_t allowed = name_max > added ? name_max - added : 0;
  return "the file name is " + std::to_string(upload.size()) + " bytes long; the desktop saves names of up to " +
         std::to_string(allowed) + " bytes: rename the file and drop it again";
}

bool is_queryable_domain(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

}  // namespace qz7::desktop
