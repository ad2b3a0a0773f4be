// What the application that pxgit starts gets from it: pxgit's environment without what belongs to
// the one git command that ran pxgit, and the root directory as its working directory.
//
// pxgit runs inside one external-diff call of one git command, whose environment names that
// command's repository (GIT_DIR for a linked worktree or --git-dir, GIT_WORK_TREE, GIT_PREFIX),
// carries its `-c` settings (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT with GIT_CONFIG_KEY_n and
// GIT_CONFIG_VALUE_n), what its other options set (GIT_LITERAL_PATHSPECS, GIT_NAMESPACE,
// GIT_OPTIONAL_LOCKS, …), its path counters and GIT_PAGER_IN_USE, and whose working directory is
// the top of that work tree. The application outlives the command and starts terminals, editors and
// git commands of its own, for any repository: none of that may follow them. So it starts as an
// application started from the Finder does, everything else of the environment kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace px::pxgit {

/// How the application is started.
struct ApplicationStart {
  std::vector<std::string> environment;   // NAME=VALUE entries, in the order they came
  std::optional<std::string> workingDir;  // "/", or nullopt: pxgit's own (see applicationStart)
};

/// True for a variable that git sets for one repository or one command and passes to what it runs:
/// the repository-local ones (what `git rev-parse --local-env-vars` prints), GIT_CONFIG_KEY_n and
/// GIT_CONFIG_VALUE_n (n decimal digits), GIT_PAGER_IN_USE, GIT_DIFF_PATH_COUNTER,
/// GIT_DIFF_PATH_TOTAL, and those of git's options GIT_LITERAL_PATHSPECS, GIT_GLOB_PATHSPECS,
/// GIT_NOGLOB_PATHSPECS, GIT_ICASE_PATHSPECS, GIT_NAMESPACE, GIT_OPTIONAL_LOCKS and
/// GIT_ATTR_SOURCE.
bool isGitCommandVariable(std::string_view name);

/// The application's start from environment (a null-terminated array of NAME=VALUE entries, as
/// environ): every entry whose name isGitCommandVariable is left out; a relative non-empty value of
/// one of kTmpDirVariables is made absolute from workingDir (fromWorkingDir), so that from "/" the
/// application resolves the product temporary directory that pxgit used; every other entry stays
/// as it is, PATH included, but for PWD, which names the working directory the application gets.
/// That is "/", except where a relative value cannot be made absolute because workingDir is
/// unknown: then pxgit's own (and PWD unchanged), the only one from which that value names the
/// same directory.
ApplicationStart applicationStart(const char* const* environment, const std::optional<std::string>& workingDir);

}  // namespace px::pxgit
