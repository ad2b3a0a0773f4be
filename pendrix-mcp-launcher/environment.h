// The environment that the registered program starts with: the launcher's own, minus what the
// registration overrides and minus ELECTRON_RUN_AS_NODE, then the registration's members.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pendrix-mcp-launcher/registration.h"

namespace px::mcp {

/// Whether a variable name equals "ELECTRON_RUN_AS_NODE" under Unicode simple case folding.
/// Bytes that are not valid UTF-8 never match.
bool isElectronRunAsNode(std::string_view name);

/// Whether some name of env is the same variable as name (see sameVariable).
bool lookup(const EnvMap& env, std::string_view name);

/// The surviving inherited entries in their order, then one "name=value" per member of env.
std::vector<std::string> environment(std::span<const std::string_view> inherited, const EnvMap& env);

}  // namespace px::mcp
