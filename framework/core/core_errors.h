// Errors of the adapter framework that map to interpreter classes of their own.
//
// The module's binding file translates them: StructError to struct.error,
// CheckFailed to AssertionError.
#pragma once

#include "framework/support/errors.h"

namespace qz7 {

// A fixed-width field that cannot be packed or unpacked (struct.error).
struct StructError : Error {
  using Error::Error;
};

// A consistency check of a component file failed; what() is the message.
struct CheckFailed : Error {
  using Error::Error;
};

}  // namespace qz7
