/*
 * Builds the link as one string: composeLink appends the parameters in a fixed order and sends
 * each text through queryEscape, so a "&" or "=" inside a value cannot begin another parameter.
 */
#include "packages/pxgit/link.h"

namespace px::pxgit {

namespace {

// The ranges are spelled out, so the locale has no say, as it would with isalnum.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, three output bytes per input byte, so appending never reallocates.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Where char is signed, byte 0xC3 would be negative and index before kHex; unsigned, it picks
    // kHex[12] and kHex[3], giving "C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string composeLink(const GitDiffLink& link) {
  std::string out = "pendrix://git-diff?name=" + queryEscape(link.name);
  out += "&oldFile=" + queryEscape(link.oldFile);
  out += "&oldHex=" + queryEscape(link.oldHex);
  out += "&oldMode=" + queryEscape(link.oldMode);
  out += "&newFile=" + queryEscape(link.newFile);
  out += "&newHex=" + queryEscape(link.newHex);
  out += "&newMode=" + queryEscape(link.newMode);
  out += "&newName=" + queryEscape(link.newName);
  out += "&noFocus=" + queryEscape(link.pathCounter > 1 ? "true" : "");
  // The counters need no escaping: digits and a minus sign are all unreserved.
  out += "&number=" + std::to_string(link.pathCounter);
  out += "&count=" + std::to_string(link.pathTotal);
  return out;
}

}  // namespace px::pxgit
