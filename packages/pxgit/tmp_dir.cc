#include "packages/pxgit/tmp_dir.h"

#include <cstdlib>

#include "common/path.h"

namespace px::pxgit {

namespace {

const char* firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

std::string getTmpDir() {
  const char* value = firstSet({"TMPDIR", "TMP", "TEMP"});
  return value != nullptr ? value : "/tmp";
}

std::string getPendrixTmpDir() {
  if (const char* value = firstSet({"PXTMPDIR", "PXDIR"})) return value;
  return joinPath({getTmpDir(), "pendrix"});
}

}  // namespace px::pxgit
