// Test helpers for delivery: listening Unix sockets in a scratch directory and a recorder of the
// pauses that delivery asks for (the tests never sleep through them). Built only with the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "packages/pxgit/socket_delivery.h"

namespace px::pxgit::testing {

/// A listening socket; connections wait in its backlog until take() accepts one.
class Listener {
 public:
  explicit Listener(std::string path);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }

  /// Stops listening; connections not yet accepted are reset. The socket file stays.
  void close();
  /// Accepts a waiting connection without blocking and reads it to the end; "<none>" when no
  /// connection was waiting.
  std::string take();
  /// Accepts a waiting connection and closes it at once: the peer hangs up. (Closing the listener
  /// instead is racy: a child being started may briefly hold a copy of it.)
  void hangUp();
  const std::string& path() const { return path_; }

 private:
  int acceptWaiting();  // -1 when none is waiting

  std::string path_;
  int fd_ = -1;
};

/// Records every pause and runs an optional action instead of sleeping.
struct PauseRecorder {
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::chrono::milliseconds)> onPause;

  DeliveryTimings timings();
  int count(std::chrono::milliseconds d) const;
};

}  // namespace px::pxgit::testing
