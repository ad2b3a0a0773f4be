// The environment that the registered program starts with: the launcher's own, minus what the
// registration overrides and minus ELECTRON_RUN_AS_NODE, then the registration's members.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pendrix-mcp-launcher/start_unix.h"

namespace px::mcp {

/// Whether a variable name equals "ELECTRON_RUN_AS_NODE" under Unicode simple case folding.
/// Bytes that are not valid UTF-8 never match.
bool isElectronRunAsNode(std::string_view name);

/// The names of the registration's "env" members, sorted, so that a lookup is a binary search.
std::vector<std::string_view> sortedNames(std::span<const JsonMember> env);

/// Whether some name of sortedNames is the same variable as name (see sameVariable).
bool lookup(std::span<const std::string_view> sortedNames, std::string_view name);

/// The start environment: the surviving inherited entries in their order (pointing at the
/// inherited strings themselves), then one "name=value" per member of env, held in storage.
struct StartEnvironment {
  std::vector<char> storage;  // each registered entry and its NUL, back to back
  ExecList entries;
};

/// Merges inherited (a list of C strings ending in a null pointer, or nullptr) with env.
StartEnvironment environment(const char* const* inherited, std::span<const JsonMember> env);

}  // namespace px::mcp
