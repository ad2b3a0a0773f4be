// The system calls of the launcher: opening and vetting the registration file, comparing variable
// names, and replacing the process with the registered program.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::mcp {

/// Opens path read-only, without waiting on a named pipe, refusing a symbolic link as the last
/// component, close-on-exec. The open's errno-carrying error on failure.
Result<UniqueFd> openRegistration(const std::string& path);

/// The owner and permission test of the opened file: the finished message, or none.
Error checkPrivate(const std::string& path, const struct stat& status);

/// Whether two environment variable names denote the same variable (exact bytes here).
bool sameVariable(std::string_view a, std::string_view b);

/// An argument or environment list as execve takes it: pointers to strings that are kept
/// elsewhere, and the null pointer that ends the list. It copies no text.
class ExecList {
 public:
  explicit ExecList(size_t capacity = 0) {
    items_.reserve(capacity + 1);
    items_.push_back(nullptr);
  }
  /// Adds s, whose last byte must be followed by a NUL in memory. A NUL inside s would cut it
  /// short, so the list remembers it, and start refuses the list.
  void add(std::string_view s) {
    holdsNul_ = holdsNul_ || s.find('\0') != std::string_view::npos;
    items_.back() = const_cast<char*>(s.data());
    items_.push_back(nullptr);
  }
  /// The strings added, in order (without the ending null pointer).
  std::span<char* const> strings() const { return {items_.data(), items_.size() - 1}; }
  bool holdsNul() const { return holdsNul_; }
  char* const* terminated() const { return items_.data(); }

 private:
  std::vector<char*> items_;
  bool holdsNul_ = false;
};

/// Replaces the process by command (followed by a NUL in memory) with these arguments (entry 0
/// included) and environment. Returns only on failure: EINVAL for a NUL byte inside any string,
/// else execve's errno.
Error start(std::string_view command, const ExecList& arguments, const ExecList& environment);

}  // namespace px::mcp
