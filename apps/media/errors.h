// Errors of the media container library beyond the support library's own.
#pragma once

#include "framework/support/errors.h"

namespace qz7::media {

// A header, record or feature cut short or malformed (a message naming what is
// damaged), or a value that does not fit its field (struct's own message for packing
// it): Python's struct.error.
struct FormatError : Error {
  using Error::Error;
};

// A time or rate too large for a 32-bit float: Python OverflowError.
struct FloatOverflowError : Error {
  using Error::Error;
};

}  // namespace qz7::media
