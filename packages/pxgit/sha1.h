// SHA-1 digest, used only to name staged copies of work-tree files (not for security).
#pragma once

#include <string>
#include <string_view>

namespace px::pxgit {

/// The SHA-1 digest of the bytes as forty lower-case hexadecimal digits.
std::string sha1Hex(std::string_view data);

}  // namespace px::pxgit
