// Error types of the plain C++ libraries.
//
// Each carries the message the system prints. The binding layer translates them,
// in one place per module, to the Python exception the system names
// (see pybridge/errors.h); plain C++ callers catch them by type.
#pragma once

#include <stdexcept>
#include <string>

namespace qz7 {

// Base of every error below.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bad value in an argument or in data being read: Python ValueError.
struct ValueError : Error {
  using Error::Error;
};

// A ValueError of data whose meaning for the user is known: Python ValueError(what()),
// with reason as the reason a command line gives ("damaged archive: ...").
struct ReasonedValueError : ValueError {
  ReasonedValueError(const std::string& msg, std::string why) : ValueError(msg), reason(std::move(why)) {}
  std::string reason;
};

// A missing key; what() is the key itself: Python KeyError(key).
struct KeyError : Error {
  using Error::Error;
};

// A stream set without a stream its reader needs; what() is the stream's name:
// Python KeyError(name), with the reason that the archive is damaged.
struct MissingStream : KeyError {
  using KeyError::KeyError;
};

// A read past the end of a sequence: Python IndexError.
struct IndexError : Error {
  using Error::Error;
};

// Wrong type of argument: Python TypeError.
struct TypeError : Error {
  using Error::Error;
};

// An error of the xz codec, with the interpreter's lzma messages: lzma.LZMAError.
struct LzmaError : Error {
  using Error::Error;
};

// A decoder would produce more output than its caller allows.
struct OutputLimitError : Error {
  using Error::Error;
};

// Work that was called off before its end (see Task in threads.h, CancelScope in
// interrupt.h); whoever calls work off discards its result. It reaches Python only as
// the RuntimeError "cancelled" of a call whose work a CancelScope of its thread called
// off.
struct Cancelled : Error {
  Cancelled() : Error("cancelled") {}
};

// A failed system call on a file: the matching OSError subclass, with errno and file name.
struct SysError : Error {
  SysError(int err, std::string filename);
  int err;
  std::string filename;
};

}  // namespace qz7
