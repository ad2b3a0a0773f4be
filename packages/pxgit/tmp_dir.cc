/*
 * Picks a directory from the environment in two tiers: the product's own variables decide alone
 * when one is non-empty, otherwise the system-wide choice gets a subdirectory. Both tiers resolve
 * relative values through fromWorkingDir().
 */
#include "packages/pxgit/tmp_dir.h"

#include <cstdlib>

#include "common/path.h"

namespace px::pxgit {

namespace {

const char* firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty variable counts as unset, so the search moves on.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

std::string fromWorkingDir(std::string_view value, const std::optional<std::string>& workingDir) {
  if (value.starts_with('/') || !workingDir) return std::string(value);
  std::string out = *workingDir;
  // Avoids a doubled slash: "/" and "p" give "/p", while "/w/d" and "p" give "/w/d/p".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(value);
  return out;
}

std::string getTmpDir(const std::optional<std::string>& workingDir) {
  const char* value = firstSet({"TMPDIR", "TMP", "TEMP"});
  return value != nullptr ? fromWorkingDir(value, workingDir) : "/tmp";
}

std::string getPendrixTmpDir(const std::optional<std::string>& workingDir) {
  if (const char* value = firstSet({"PXTMPDIR", "PXDIR"})) return fromWorkingDir(value, workingDir);
  return joinPath({getTmpDir(workingDir), "pendrix"});
}

}  // namespace px::pxgit
