// One run of pendrix-mcp, from its arguments to what main reports. A successful launch never
// returns: the process becomes the registered program.
#pragma once

#include <string>

namespace px::mcp {

/// What main reports, and with which exit status.
struct Outcome {
  enum class Kind {
    kQuiet,          // status 0, nothing written
    kWord,           // status 0, text and a line feed on standard output
    kUserPathError,  // status 1, "pendrix-mcp: " text on standard error
    kPluginError,    // status 1, "Pendrix plugin: " text on standard error
  };
  Kind kind = Kind::kQuiet;
  std::string text;
};

/// The user-path form when argv is exactly an option and a folder, else the launch form, which
/// returns only when the registration is unusable or the start failed.
Outcome run(int argc, const char* const* argv, const char* const* envp);

}  // namespace px::mcp
