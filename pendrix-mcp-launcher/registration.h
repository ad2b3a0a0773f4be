// Finding, checking and parsing the registration file that Pendrix Desktop writes for the
// assistant plug-in. Each failure is one finished message text for the user; nothing here prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace px::mcp {

/// The sentence that most messages end with: where the user sets the plug-in up.
inline constexpr std::string_view kSetupHint =
    "Open Pendrix Desktop, go to Preferences > Integrations > AI Assistants, and set up the Claude "
    "plugin.";

/// The largest registration file accepted, in bytes.
inline constexpr size_t kMaxRegistrationBytes = 1048576;

/// What the registration names: the program to start, its arguments and extra environment. The
/// fields are views into the document, which holds each text once, followed by a NUL in memory,
/// so that they go to execve as they are.
struct Registration {
  JsonDocument document;
  std::string_view command;
  std::span<const JsonValue> args;  // strings, in file order
  std::span<const JsonMember> env;  // names unique (the last occurrence's value), values strings
};

/// $HOME/.pendrix/claude-plugin.json, joined lexically; home is HOME's value or nullptr.
/// Unset or empty: "The home folder could not be found ($HOME is not defined)."
Result<std::string> registrationPath(const char* home);

/// The file's bytes after the open, type, owner, mode and size checks, all taken from one
/// descriptor that is closed again before returning; or the finished message.
Result<std::string> readRegistrationText(const std::string& path);

/// The registration held in bytes, or the finished message naming path.
Result<Registration> parseRegistration(const std::string& path, std::string_view bytes);

/// registrationPath from HOME, then readRegistrationText, then parseRegistration; the first
/// message unchanged. path gets the registration path as soon as it is known, before the file is
/// read, so that a caller can still name the file when memory runs out.
Result<Registration> readRegistration(std::string& path);

/// The system's lower-case description of the error's errno ("not a directory"), or the error's
/// own text when it carries no errno.
std::string underlying(const Error& error);

}  // namespace px::mcp
