#include "packages/pxgit/owner_unix.h"

#include <unistd.h>

namespace px::pxgit {

bool isOwnedByCurrentUser(const struct stat& status) { return status.st_uid == ::getuid(); }

}  // namespace px::pxgit
