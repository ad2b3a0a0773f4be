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

/// Whether argv is the user-path form: exactly an option of the table and a folder.
bool isUserPathForm(int argc, const char* const* argv);

/// The user-path form, else the launch form, which returns only when the registration is unusable
/// or the start failed. registrationPath gets the registration path as soon as it is known, so
/// that main can still name the file when memory runs out (std::bad_alloc comes out of here).
Outcome run(int argc, const char* const* argv, const char* const* envp, std::string& registrationPath);

}  // namespace px::mcp
