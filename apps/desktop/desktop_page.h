// The desktop's web page: one self-contained HTML text (style and script inline,
// nothing fetched from elsewhere), served for "GET /".
#pragma once

#include <string_view>

namespace qz7::desktop {

// PAGE: the page text, UTF-8.
std::string_view desktop_page();

}  // namespace qz7::desktop
