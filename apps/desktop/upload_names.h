// Names of what an upload becomes: the upload's own name, taken from the request,
// and the container and page written under it into the desktop's output folder.
// All names are UTF-8 bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz7::desktop {

// The upload name from the X-Filename value (nullopt when the header is absent): its
// final path component, the text after the last "/"; "input.bin" when there is no
// header or that component is empty. Never holds a "/".
std::string upload_name(std::optional<std::string_view> x_filename);

// The container written for an upload: the name followed by ".qz7" (a ".qz7" upload
// gets a second one).
std::string container_name(std::string_view upload);

// The searchable page written for an upload: the name without a final ".qz7" (exact
// case), followed by ".quorvane.html".
std::string page_name(std::string_view upload);

// Why an upload name cannot name the files made from it, in the user's terms, or
// nullopt when it can: a name holding a NUL byte; with `bears_name` (a copy of the
// upload is named by it) "." and "..", which name folders; and a name whose longest
// file name made from it (`longest` bytes: a temporary copy's or an output's) exceeds
// the file system's `name_max` bytes.
std::optional<std::string> name_refusal(std::string_view upload, bool bears_name, size_t longest, size_t name_max);

// True for the domains whose containers keep their queryable layout: "qcolumnar",
// "qjson" and "qjson2".
bool is_queryable_domain(std::string_view domain);

}  // namespace qz7::desktop
