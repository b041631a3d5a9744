// The field names an NDJSON archive gives its columns, for the page's headings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::page {

// The names of the columns of a queryable NDJSON container (codec 8), one per column
// in column order (qjson::column_names: their paths, o.code, or, in a container
// written before paths were recorded, their keys), as stored (the keys' bytes between
// their quotes); empty for any other container. Errors of reading the container pass
// through.
std::vector<std::string> ndjson_field_names(std::string_view archive);

}  // namespace qz7::page
