// The field names an NDJSON archive gives its columns, for the page's headings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::page {

// The names of the "paths" stream of a queryable NDJSON container (codec 8), one per
// column in column order, as stored (the key's bytes between its quotes); empty for
// any other container. Errors of reading the container pass through.
std::vector<std::string> ndjson_field_names(std::string_view archive);

}  // namespace qz7::page
