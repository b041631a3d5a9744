// The words of the media command line: numbers as the command line reads them, index
// lists, and the KB figure of its result lines. No interpreter here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::media {

// A base-10 integer word: white space (as str.isspace has it) around an optional sign
// and one or more ASCII digits. Returns the sign and digits, the white space cut off,
// or nullopt for any other text (underscores, other digits and malformed UTF-8
// included). Leading zeros are kept: "007" gives "007".
std::optional<std::string> integer_word(std::string_view utf8);

// A real-number word: white space around an optional sign and either a decimal number
// (digits with an optional fraction, or a fraction alone, then an optional exponent)
// or inf, infinity or nan in any letter case. Returns the number without the white
// space, or nullopt for any other text.
std::optional<std::string> real_word(std::string_view utf8);

// The pieces of an index list, split at every ",", in written order; "" gives one
// empty piece and "1," two pieces, the second empty.
std::vector<std::string_view> index_list_pieces(std::string_view word);

// bytes / 1000 written with no decimal places, a half going to the even neighbour
// (2500 gives "2", 3500 gives "4").
std::string kb_figure(uint64_t bytes);

}  // namespace qz7::media
