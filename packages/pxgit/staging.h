// Staged copies: the two versions of a changed file, copied into the git diff directory under
// stable names so that the desktop application can read them after pxgit has ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::pxgit {

/// True when a side's hash argument is exactly "." (the side does not exist).
bool isEmpty(std::string_view hash);

/// The name of a side's staged copy. For a hash of exactly forty or sixty-four "0" (a work-tree
/// file, in a SHA-1 or a SHA-256 repository): the SHA-1 of the file argument made absolute (workingDir joined with a relative argument and cleaned; an
/// absolute argument as it stands; a relative one as it stands when workingDir is unknown), so that
/// the same relative path in two repositories gets two names. Any other hash is used verbatim.
std::string getTempFileIdentifier(std::string_view file, std::string_view hash,
                                  const std::optional<std::string>& workingDir);

/// True when name names an entry of the git diff directory itself: not empty, not "." or "..",
/// and without "/".
bool isStagedName(std::string_view name);

/// Where a test may act in the middle of staging; empty members do nothing.
struct CopyPauses {
  std::function<void()> beforeRefresh;  // an identical staged copy was found, its time not yet set
  std::function<void()> beforeRename;   // a new copy is written, not yet under its name
  std::function<void()> beforeLock;     // a write-once file is made, not yet locked
};

/// How long a run waits, for both sides together, for a cleanup of another git command to let go
/// of the directory.
constexpr std::chrono::milliseconds kStagingLockWait{1000};
using LockDeadline = std::chrono::steady_clock::time_point;

/// One run's staged copies in the git diff directory (git_diff_dir.h has the protocol).
///
/// Calling order: copy() each side, hand the link over, then handedOver(); the destructor releases
/// the locks. From the first copy() on it holds the directory's shared lock when it can get it by
/// lockDeadline (waiting only while a cleanup holds it), so no cleanup removes what it names; when
/// it cannot, it writes each copy once under a new name and holds that file's shared lock instead.
/// handedOver() sets the time of every copy it named to now, so that the day before a cleanup may
/// remove one counts from the hand-over, not from the writing.
class Staging {
 public:
  /// gitDiffDirFd is borrowed and must stay open while this lives; gitDiffDir names it in messages.
  Staging(int gitDiffDirFd, std::string gitDiffDir, LockDeadline lockDeadline, CopyPauses pauses = {});
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  /// Copies source into the directory and returns the name it staged the copy under. Under the
  /// directory's lock that is name: the copy is written to a new private (0600) temporary file
  /// there and renamed to name, so a reader never sees a half-written copy and a failed copy keeps
  /// the previous one; a staged copy that is already a private copy of the user's holding exactly
  /// the source's bytes (up to 1 MiB) is kept instead, its time set to now, as long as the name
  /// still leads to it afterwards. Without that lock it is a new private file "NAME-XXXXXX".
  /// Nothing is made outside the directory. Errors: "open DIR/NAME: invalid argument" for a name
  /// that isStagedName refuses (checked first), "open SOURCE: reason", "read SOURCE: reason",
  /// "open DEST: reason", "write DEST: reason", "rename DEST: reason" (DEST being DIR/NAME); the
  /// new file is removed on every failure.
  Result<std::string> copy(const std::string& source, const std::string& name);

  /// Sets the time of every copy that copy() returned to now; call it once the link is handed
  /// over (or its hand-over failed). A copy that has meanwhile gone is left gone.
  void handedOver();

 private:
  enum class Lock { kNotYet, kShared, kNone };
  struct WriteOnce {
    UniqueFd fd;  // holds the file's shared lock
    std::string name;
  };

  Result<std::string> copyUnderLock(int src, const std::string& source, const std::string& name);
  Result<std::string> copyUnderNewName(int src, const std::string& source, const std::string& name);

  int dirFd_;
  std::string dir_;
  LockDeadline lockDeadline_;
  CopyPauses pauses_;
  Lock lock_ = Lock::kNotYet;
  UniqueFd lockFd_;                       // the directory, on a description of its own
  std::vector<std::string> sharedNames_;  // staged under the directory's lock
  std::vector<WriteOnce> writeOnce_;
};

/// One copy with a staging of its own: the directory opened (no link followed), copied, handed over
/// at once, released. Errors as Staging::copy, or "open DIR/NAME: reason" when the directory
/// cannot be opened.
Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name,
                             LockDeadline lockDeadline, const CopyPauses& pauses = {});

/// copyFile with a wait of kStagingLockWait from now.
Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name);

}  // namespace px::pxgit
