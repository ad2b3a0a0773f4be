// Feeds arbitrary bytes to the registration parser and, when they make a registration, merges its
// environment with a small fixed inherited list and checks what the merge promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "pendrix-mcp-launcher/environment.h"
#include "pendrix-mcp-launcher/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  px::Result<px::mcp::Registration> reg = px::mcp::parseRegistration("/h/.pendrix/claude-plugin.json", bytes);
  if (!reg) return 0;
  if (reg->command.empty() || reg->command[0] != '/') std::abort();

  static const char* const kInherited[] = {
      "HOME=/h", "PATH=/usr/bin", "ELECTRON_RUN_AS_NODE=1", "electron_run_a\xC5\xBF_node=1", "NOEQ", "=x", "A=1", nullptr};
  px::mcp::StartEnvironment started = px::mcp::environment(kInherited, reg->env);
  std::span<char* const> env = started.entries.strings();
  // Every registered member arrives exactly once, after the survivors, as name=value.
  if (env.size() < reg->env.size()) std::abort();
  size_t survivors = env.size() - reg->env.size();
  std::vector<std::string_view> names = px::mcp::sortedNames(reg->env);
  for (size_t i = 0; i < survivors; ++i) {
    std::string_view entry = env[i];
    std::string_view name = entry.substr(0, entry.find('='));
    if (px::mcp::isElectronRunAsNode(name) || px::mcp::lookup(names, name)) std::abort();
  }
  for (size_t i = 0; i < reg->env.size(); ++i) {
    const px::JsonMember& m = reg->env[i];
    std::string_view entry(env[survivors + i], m.name().size() + 1 + m.value().asString().size());
    if (entry.substr(0, m.name().size()) != m.name() || entry[m.name().size()] != '=' ||
        entry.substr(m.name().size() + 1) != m.value().asString() || entry.data()[entry.size()] != '\0') {
      std::abort();
    }
  }
  return 0;
}
