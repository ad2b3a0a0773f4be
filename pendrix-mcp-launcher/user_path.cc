#include "pendrix-mcp-launcher/user_path.h"

#include <string>

namespace px::mcp {

namespace {

constexpr UserPathOption kUserPathOptions[] = {
    {"--add-to-user-path", "changed"},
    {"--remove-from-user-path", "changed"},
    {"--user-path-has", "present"},
};

}  // namespace

const UserPathOption* findUserPathOption(std::string_view arg) {
  for (const UserPathOption& row : kUserPathOptions) {
    if (row.option == arg) return &row;
  }
  return nullptr;
}

Result<bool> runUserPathOption(std::string_view option, std::string_view folder) {
  // Every option takes the same path, since none of them has an effect outside Windows.
  (void)option;
  if (folder.empty() || folder[0] != '/') {
    return Error(std::string(folder) + " is not an absolute path.");
  }
  return Error("The user's PATH is kept this way only on Windows.");
}

}  // namespace px::mcp
