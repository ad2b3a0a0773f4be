// Test helpers for delivery: listening Unix sockets in a scratch directory and a recorder of the
// pauses that delivery asks for (the tests never sleep through them).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "packages/pxgit/socket_delivery.h"

namespace px::pxgit::testing {

/// A listening socket; connections wait in its backlog until take() accepts one.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof addr.sun_path) << path_;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_ << ": " << strerror(errno);
    EXPECT_EQ(::listen(fd_, 64), 0);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }

  /// Stops listening; connections not yet accepted are reset. The socket file stays.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Accepts a waiting connection without blocking and reads it to the end; "<none>" when no
  /// connection was waiting.
  std::string take() {
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(fd_, F_SETFL, flags);
    if (c < 0) return "<none>";
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }
  /// Accepts a waiting connection and closes it at once: the peer hangs up. (Closing the listener
  /// instead is racy: a child being started may briefly hold a copy of it.)
  void hangUp() {
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(fd_, F_SETFL, flags);
    EXPECT_GE(c, 0) << "no connection waiting on " << path_;
    if (c >= 0) ::close(c);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

/// Records every pause and runs an optional action instead of sleeping.
struct PauseRecorder {
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::chrono::milliseconds)> onPause;

  DeliveryTimings timings() {
    DeliveryTimings t;
    t.pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (onPause) onPause(d);
    };
    return t;
  }
  int count(std::chrono::milliseconds d) const {
    int n = 0;
    for (auto p : pauses) n += p == d;
    return n;
  }
};

}  // namespace px::pxgit::testing
