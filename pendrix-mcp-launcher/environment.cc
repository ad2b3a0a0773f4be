#include "pendrix-mcp-launcher/environment.h"

#include <algorithm>

namespace px::mcp {

namespace {

constexpr std::string_view kElectronRunAsNode = "electron_run_as_node";

// The ASCII character that the UTF-8 character at name[i] folds to under simple case folding, and
// its length in bytes; 0 when it folds to something outside ASCII or is not valid UTF-8. Of all
// non-ASCII characters only U+017F LATIN SMALL LETTER LONG S and U+212A KELVIN SIGN fold into
// ASCII (to "s" and "k"); every other one folds outside it and can never match an ASCII name.
char foldToAscii(std::string_view name, size_t i, size_t& length) {
  unsigned char c = static_cast<unsigned char>(name[i]);
  if (c < 0x80) {
    length = 1;
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
  std::string_view rest = name.substr(i);
  if (rest.starts_with("\xC5\xBF")) {
    length = 2;
    return 's';
  }
  if (rest.starts_with("\xE2\x84\xAA")) {
    length = 3;
    return 'k';
  }
  return 0;
}

}  // namespace

bool isElectronRunAsNode(std::string_view name) {
  size_t i = 0;
  for (char want : kElectronRunAsNode) {
    if (i >= name.size()) return false;
    size_t length = 0;
    if (foldToAscii(name, i, length) != want) return false;
    i += length;
  }
  return i == name.size();
}

std::vector<std::string_view> sortedNames(std::span<const JsonMember> env) {
  std::vector<std::string_view> names;
  names.reserve(env.size());
  for (const JsonMember& m : env) names.push_back(m.name());
  std::sort(names.begin(), names.end());
  return names;
}

bool lookup(std::span<const std::string_view> sortedNames, std::string_view name) {
  // sameVariable is byte equality on this platform, which is exactly the order's equality, so the
  // binary search finds the same names as a scan with sameVariable would, without the scan.
  return std::binary_search(sortedNames.begin(), sortedNames.end(), name);
}

StartEnvironment environment(const char* const* inherited, std::span<const JsonMember> env) {
  size_t inheritedCount = 0;
  for (const char* const* e = inherited; e && *e; ++e) ++inheritedCount;
  size_t bytes = 0;
  for (const JsonMember& m : env) bytes += m.name().size() + 1 + m.value().asString().size() + 1;

  StartEnvironment result{std::vector<char>(bytes), ExecList(inheritedCount + env.size())};
  const std::vector<std::string_view> names = sortedNames(env);
  for (const char* const* e = inherited; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (isElectronRunAsNode(name) || lookup(names, name)) continue;
    result.entries.add(entry);
  }
  // Every registered entry is written once into storage, which never moves afterwards.
  char* out = result.storage.data();
  for (const JsonMember& m : env) {
    char* entry = out;
    std::string_view name = m.name(), value = m.value().asString();
    out = std::copy(name.begin(), name.end(), out);
    *out++ = '=';
    out = std::copy(value.begin(), value.end(), out);
    *out++ = '\0';
    result.entries.add(std::string_view(entry, static_cast<size_t>(out - entry - 1)));
  }
  return result;
}

}  // namespace px::mcp
