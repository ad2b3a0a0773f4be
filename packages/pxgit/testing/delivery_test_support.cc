/*
 * Stands in for the peers of delivery in tests. A Listener binds and listens in its constructor,
 * so clients can connect before the test accepts; take() and hangUp() then each consume one queued
 * connection through acceptWaiting(). PauseRecorder hands out timings whose pause function logs
 * the duration and returns.
 */
#include "packages/pxgit/testing/delivery_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace px::pxgit::testing {

Listener::Listener(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path_.size(), sizeof addr.sun_path) << path_;
  // Copies at most one byte less than the field holds, so the zeroed last byte still ends an
  // overlong path after the non-fatal check above.
  std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof addr.sun_path - 1));
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_ << ": " << strerror(errno);
  EXPECT_EQ(::listen(fd_, 64), 0);
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::acceptWaiting() {
  // Non-blocking mode covers just the accept; the old flags are put back afterwards.
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  ::fcntl(fd_, F_SETFL, flags);
  return c;
}

std::string Listener::take() {
  int c = acceptWaiting();
  if (c < 0) return "<none>";
  std::string got;
  char buf[4096];
  // Blocks until the peer closes or shuts down its writing side; a read error also ends the loop,
  // keeping what came before.
  for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(c);
  return got;
}

void Listener::hangUp() {
  int c = acceptWaiting();
  EXPECT_GE(c, 0) << "no connection waiting on " << path_;
  if (c >= 0) ::close(c);
}

DeliveryTimings PauseRecorder::timings() {
  DeliveryTimings t;
  // Captures this, so the recorder must outlive the timings and stay where it is.
  t.pause = [this](std::chrono::milliseconds d) {
    // Recorded before the action runs, so onPause already sees this pause in count().
    pauses.push_back(d);
    if (onPause) onPause(d);
  };
  return t;
}

int PauseRecorder::count(std::chrono::milliseconds d) const {
  int n = 0;
  for (auto p : pauses) n += p == d;
  return n;
}

}  // namespace px::pxgit::testing
