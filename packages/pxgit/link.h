// The pendrix://git-diff link that names one change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace px::pxgit {

/// The values of the link, in its parameter order. An absent side has empty file, hex and mode.
struct GitDiffLink {
  std::string name;
  std::string oldFile;
  std::string oldHex;
  std::string oldMode;
  std::string newFile;
  std::string newHex;
  std::string newMode;
  std::string newName;
  int64_t pathCounter = 0;
  int64_t pathTotal = 0;
};

/// Query-component escaping, byte by byte: A-Z a-z 0-9 - . _ ~ stay, a space becomes "+", every
/// other byte becomes "%XX" in upper-case hexadecimal.
std::string queryEscape(std::string_view text);

/// All eleven parameters in order, the nine texts escaped; noFocus is "true" when pathCounter > 1.
std::string composeLink(const GitDiffLink& link);

}  // namespace px::pxgit
