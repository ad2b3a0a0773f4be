// The user-path options. They change the user's PATH only on Windows; here each answers with an
// error, after the same absolute-path test that the Windows operations make.
#pragma once

#include <string_view>

#include "common/error.h"

namespace px::mcp {

/// One row of the option table.
struct UserPathOption {
  std::string_view option;  // exact, letter case included
  std::string_view word;    // printed when the operation answers yes
};

/// The option's table row, or nullptr when arg is no user-path option.
const UserPathOption* findUserPathOption(std::string_view arg);

/// The yes/no answer of option for folder. On this platform always an error:
/// "FOLDER is not an absolute path." first, else the Windows-only error.
Result<bool> runUserPathOption(std::string_view option, std::string_view folder);

}  // namespace px::mcp
