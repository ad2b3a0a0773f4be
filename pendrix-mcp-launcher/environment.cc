#include "pendrix-mcp-launcher/environment.h"

#include "pendrix-mcp-launcher/start_unix.h"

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

bool lookup(const EnvMap& env, std::string_view name) {
  // sameVariable is byte equality on this platform, which is exactly the map's key equality, so
  // the map's search finds the same names as a scan with sameVariable would, without the scan.
  return env.find(name) != env.end();
}

std::vector<std::string> environment(std::span<const std::string_view> inherited, const EnvMap& env) {
  std::vector<std::string> result;
  result.reserve(inherited.size() + env.size());
  for (std::string_view entry : inherited) {
    std::string_view name = entry.substr(0, entry.find('='));
    if (isElectronRunAsNode(name) || lookup(env, name)) continue;
    result.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace px::mcp
