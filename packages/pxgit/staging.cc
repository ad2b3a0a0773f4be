#include "packages/pxgit/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/fd_unix.h"
#include "common/path.h"
#include "packages/pxgit/copy_unix.h"
#include "packages/pxgit/sha1.h"

namespace px::pxgit {

namespace {

constexpr std::string_view kWorkTreeHash = "0000000000000000000000000000000000000000";

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isEmpty(std::string_view hash) { return hash == "."; }

std::string getTempFileIdentifier(std::string_view file, std::string_view hash,
                                  const std::optional<std::string>& workingDir) {
  if (hash != kWorkTreeHash) return std::string(hash);
  if (!file.empty() && file.front() != '/' && workingDir) {
    return sha1Hex(joinPath({*workingDir, file}));
  }
  return sha1Hex(file);
}

Error copyFile(const std::string& source, const std::string& destination) {
  Result<UniqueFd> in = openFd(source, O_RDONLY);
  if (!in) return in.error();

  // The leading dot and the suffix keep the name apart from object hashes and digests. A leftover
  // (after a crash) is fresh now and old in a day, when the age cleanup removes it like any copy.
  std::string tempName = ".";
  tempName.append(lastElement(destination)).append(".tmp-XXXXXX");
  std::string tempPath = joinPath({parentPath(destination), tempName});
  UniqueFd out(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!out) return sysError("open", destination);

  Error err = copyFileContents(in->get(), out.get(), source, destination);
  out.reset();
  if (!err && ::rename(tempPath.c_str(), destination.c_str()) != 0) err = sysError("rename", destination);
  if (err) {
    int saved = errno;
    ::unlink(tempPath.c_str());
    errno = saved;
  }
  return err;
}

}  // namespace px::pxgit
