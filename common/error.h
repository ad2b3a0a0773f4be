// Errors are values: an operation that can fail returns an Error (or a Result<T>) and its caller
// decides. Nothing is thrown across operations.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace px {

class [[nodiscard]] Error {  // one message; default-constructed means none
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : failed_(true), message_(std::move(message)), sysErrno_(sysErrno) {}
  explicit operator bool() const { return failed_; }  // true when it failed
  const std::string& message() const { return message_; }
  int sysErrno() const { return sysErrno_; }  // the errno it came from, or 0

 private:
  bool failed_ = false;
  std::string message_;
  int sysErrno_ = 0;
};

/// The system's description of an errno value with its first letter lower-cased
/// ("no such file or directory").
std::string systemErrorText(int err);

/// "open /a/b: no such file or directory". Call it on the line right after the failing call.
Error sysError(std::string_view op, std::string_view path, int err = errno);

/// The error of a system call that names no path: "connect: connection refused" style without path
/// is not used; this gives the bare description ("invalid argument") carrying its errno.
Error bareSysError(int err = errno);

/// A T or an Error. Converting from an Error that is none is a programming mistake.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}       // NOLINT: implicit by design
  explicit operator bool() const { return v_.index() == 0; }  // true when it holds a value
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace px
