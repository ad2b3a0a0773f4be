// Copying the bytes of one open file to another as fast as the system allows.
#pragma once

#include <string_view>

#include "common/error.h"

namespace px::pxgit {

/// Copies from the current offset of src to the end, writing at dst's offset. Errors read
/// "read SRCNAME: reason" or "write DSTNAME: reason".
Error copyFileContents(int src, int dst, std::string_view srcName, std::string_view dstName);

}  // namespace px::pxgit
