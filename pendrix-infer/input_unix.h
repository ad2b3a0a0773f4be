// Standard input as the caller hands it over, which may be a non-blocking pipe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace px::infer {

/// Reads fd up to end of file. A descriptor that is non-blocking and has nothing yet is waited
/// on, not taken as a failure. Returns the system's error of a read that fails, as
/// "read <nameForErrors>: <description>".
Result<std::string> readAllWaiting(int fd, std::string_view nameForErrors);

}  // namespace px::infer
