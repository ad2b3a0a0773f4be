#include "pendrix-mcp-launcher/launcher.h"

#include <string_view>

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

bool isUserPathForm(int argc, const char* const* argv) {
  return argc == 3 && findUserPathOption(argv[1]) != nullptr;
}

Outcome run(int argc, const char* const* argv, const char* const* envp, std::string& registrationPath) {
  if (isUserPathForm(argc, argv)) return runUserPathForm(*findUserPathOption(argv[1]), argv[2]);
  // Launch form: the launcher's own arguments are not looked at and never passed on.
  Result<Registration> reg = readRegistration(registrationPath);
  if (!reg) return {Outcome::Kind::kPluginError, reg.error().message()};

  // Both lists point into the registration's document and the inherited environment: no
  // argument is copied on its way to execve.
  StartEnvironment env = environment(envp, reg->env);
  ExecList arguments(reg->args.size() + 1);
  arguments.add(reg->command);
  for (const JsonValue& arg : reg->args) arguments.add(arg.asString());

  Error err = start(reg->command, arguments, env.entries);
  std::string text = "Pendrix could not be started at ";
  text.append(reg->command).append(" (").append(underlying(err)).append("). ").append(kSetupHint);
  return {Outcome::Kind::kPluginError, std::move(text)};
}

}  // namespace px::mcp
