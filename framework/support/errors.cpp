/*
 * Builds the system call error, taking its message from strerror.
 */
#include "errors.h"

#include <cstring>

namespace qz7 {

SysError::SysError(int e, std::string name)
    : Error(std::strerror(e)), err(e), filename(std::move(name)) {}

}  // namespace qz7
