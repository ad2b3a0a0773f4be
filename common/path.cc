/*
 * Cleans, joins and splits slash-separated paths as plain text. cleanPath makes one pass,
 * appending elements to its output and cutting the last one off again on "..". joinPath and
 * parentPath both run their text through it, so their results are cleaned too.
 */
#include "common/path.h"

namespace px {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of out below which ".." may not remove anything (the root, or leading ".." elements).
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // "a/b" is cut at its slash to "a", "/a" keeps the root slash (cut 1), and a lone "a"
        // leaves nothing (cut 0).
        size_t cut = out.rfind('/');
        if (cut == std::string::npos || (rooted && cut == 0)) cut = rooted ? 1 : 0;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor protects this "..", so "../.." grows to two elements instead of
        // cancelling out.
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

std::string parentPath(std::string_view path) {
  std::string cleaned = cleanPath(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  cleaned.resize(slash);
  return cleaned;
}

}  // namespace px
