/*
 * Returns the host name as a view of a string literal, valid for the whole run.
 */
#include "page_template.h"

namespace qz7::page {

std::string_view site() { return "quorvane.example"; }

}  // namespace qz7::page
