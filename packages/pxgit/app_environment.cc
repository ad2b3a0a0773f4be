#include "packages/pxgit/app_environment.h"

#include <algorithm>

#include "packages/pxgit/tmp_dir.h"

namespace px::pxgit {

namespace {

// What `git rev-parse --local-env-vars` prints (git 2.39).
constexpr std::string_view kRepositoryLocal[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// Set by git for the one command: whether it pages (every `git diff` in a terminal does), and
// which path of how many the external diff program is called for.
constexpr std::string_view kCommandOnly[] = {
    "GIT_PAGER_IN_USE",
    "GIT_DIFF_PATH_COUNTER",
    "GIT_DIFF_PATH_TOTAL",
};

// Set by git from its own options for the one command: `--literal-pathspecs`, `--glob-pathspecs`,
// `--noglob-pathspecs`, `--icase-pathspecs`, `--namespace`, `--no-optional-locks` and newer git's
// `--attr-source` (a tree of that command's repository). Kept, they would change what every later
// git command of the application does in any repository: `git ls-files '*.txt'` finding nothing,
// or dying for want of that tree. Not here, though git sets them from options too: GIT_EXEC_PATH
// (set for every command; it names the installation, as git's directory at the front of PATH
// does) and the GIT_PAGER=cat of `--no-pager`, both also what a user sets for good.
constexpr std::string_view kFromCommandOptions[] = {
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
    "GIT_NAMESPACE",
    "GIT_OPTIONAL_LOCKS",
    "GIT_ATTR_SOURCE",
};

// prefix followed by one or more decimal digits and nothing else.
bool isNumbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isTmpDirVariable(std::string_view name) {
  return std::find(std::begin(kTmpDirVariables), std::end(kTmpDirVariables), name) != std::end(kTmpDirVariables);
}

}  // namespace

bool isGitCommandVariable(std::string_view name) {
  auto in = [name](const auto& names) { return std::find(std::begin(names), std::end(names), name) != std::end(names); };
  return in(kRepositoryLocal) || in(kCommandOnly) || in(kFromCommandOptions) || isNumbered(name, "GIT_CONFIG_KEY_") ||
         isNumbered(name, "GIT_CONFIG_VALUE_");
}

ApplicationStart applicationStart(const char* const* environment, const std::optional<std::string>& workingDir) {
  ApplicationStart start;
  start.workingDir = "/";
  for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (isGitCommandVariable(name)) continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (isTmpDirVariable(name) && !value.empty() && value.front() != '/') {
      if (!workingDir) start.workingDir.reset();
      start.environment.push_back(std::string(name) + "=" + fromWorkingDir(value, workingDir));
      continue;
    }
    start.environment.emplace_back(entry);
  }
  // PWD tells the shells and tools it reaches which directory they are in: it must name the one
  // the application starts in, not the work tree it no longer holds.
  if (start.workingDir) {
    for (std::string& e : start.environment) {
      if (e.starts_with("PWD=")) e = "PWD=" + *start.workingDir;
    }
  }
  return start;
}

}  // namespace px::pxgit
