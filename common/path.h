// Lexical path helpers. They never ask the file system: "a/../b" is "b" even when "a" is a link.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace px {

/// The shortest lexically equal path: repeated and trailing slashes removed, "." elements removed,
/// ".." removing the element before it (nothing above the root; kept at the start of a relative
/// path). An empty path gives ".".
std::string cleanPath(std::string_view path);

/// The non-empty parts joined with one "/" and cleaned; all parts empty gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);

/// Everything before the last element of the cleaned path ("." for a bare name, "/" for the root).
std::string parentPath(std::string_view path);

}  // namespace px
