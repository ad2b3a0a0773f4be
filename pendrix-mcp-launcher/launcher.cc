#include "pendrix-mcp-launcher/launcher.h"

#include <string_view>
#include <vector>

#include "pendrix-mcp-launcher/environment.h"
#include "pendrix-mcp-launcher/registration.h"
#include "pendrix-mcp-launcher/start_unix.h"
#include "pendrix-mcp-launcher/user_path.h"

namespace px::mcp {

namespace {

Outcome runUserPathForm(const UserPathOption& row, std::string_view folder) {
  Result<bool> answer = runUserPathOption(row.option, folder);
  if (!answer) return {Outcome::Kind::kUserPathError, answer.error().message()};
  if (*answer) return {Outcome::Kind::kWord, std::string(row.word)};
  return {Outcome::Kind::kQuiet, {}};
}

}  // namespace

Outcome run(int argc, const char* const* argv, const char* const* envp) {
  if (argc == 3) {
    if (const UserPathOption* row = findUserPathOption(argv[1])) return runUserPathForm(*row, argv[2]);
  }
  // Launch form: the launcher's own arguments are not looked at and never passed on.
  Result<Registration> reg = readRegistration();
  if (!reg) return {Outcome::Kind::kPluginError, reg.error().message()};

  std::vector<std::string_view> inherited;
  for (const char* const* e = envp; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env = environment(inherited, reg->env);

  std::vector<std::string> arguments;
  arguments.reserve(reg->args.size() + 1);
  arguments.push_back(reg->command);
  for (std::string& arg : reg->args) arguments.push_back(std::move(arg));

  Error err = start(reg->command, arguments, env);
  std::string text = "Pendrix could not be started at " + reg->command + " (" + underlying(err) + "). ";
  text.append(kSetupHint);
  return {Outcome::Kind::kPluginError, std::move(text)};
}

}  // namespace px::mcp
