// Delivering a link to the desktop application over one of its Unix-domain sockets.
//
// The application listens on sockets named ".sock*" in the product temporary directory and keeps a
// token file beside each (the socket path plus ".token"). One attempt connects to the candidates in
// name order, waits briefly for the token and writes one open-url message to the first socket whose
// token it can read. Nothing is ever read from a socket; every connection is closed after its
// attempt. When no socket takes the link, openUrl starts the application (app_launch.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::pxgit {

/// The fixed pauses and limits of delivery; tests shorten them or observe the pauses.
struct DeliveryTimings {
  int tokenReads = 20;                                // token reads per connected socket
  std::chrono::milliseconds tokenPause{25};           // after a read that found no file
  std::chrono::milliseconds lockPause{1000};          // before asking for a held lock again
  int attemptsAfterStart = 20;                        // delivery attempts after a start
  std::chrono::milliseconds attemptPause{1000};       // after each unsuccessful attempt
  int withoutTokenLimit = 3;                          // consecutive socketWithoutToken = success
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep for the time
};

/// What delivery needs to know about this process.
struct DeliveryContext {
  DeliveryTimings timings;
  std::optional<std::string> executablePath;  // as reported at start; nullopt: none reported
  std::optional<std::string> workingDir;      // at start; nullopt: see workingDirError
  Error workingDirError;                      // why workingDir is unknown
};

/// The result of one delivery attempt that did not fail.
enum class DeliveryOutcome { kNoSocket, kSocketWithoutToken, kDelivered };

/// The record sent to the application.
struct SocketMessage {
  std::string payload;  // the link
  std::string token;
  std::string type;     // "open-url"
};

/// A connected socket whose token was read.
struct SocketConnection {
  UniqueFd fd;
  std::string path;
  std::string token;
};

/// Delivers the link over a socket, or else by starting the application and polling. Returns the
/// first error: a socket write error, a lock, executable or start error, or "timeout".
Error openUrl(const std::string& link, const DeliveryContext& context);

/// One attempt over the sockets. Only a failed write is an error.
Result<DeliveryOutcome> openUrlViaSocket(const std::string& link, const DeliveryTimings& timings);

/// The first candidate that connects and has a token; nullopt when none connected; the internal
/// error isNoReadableToken() when some connected but none had a readable token.
Result<std::optional<SocketConnection>> openPendrixSocket(const DeliveryTimings& timings);

/// True for the sentinel error of openPendrixSocket.
bool isNoReadableToken(const Error& error);

/// A candidate: not a directory, name begins with ".sock" and does not end with ".token".
bool isSocketEntry(std::string_view name, bool isDirectory);

/// The socket path with ".token" appended.
std::string socketTokenPath(const std::string& socketPath);

/// readSocketToken up to tokenReads times, pausing tokenPause after each read that found no file
/// (the last one included); any other failure is returned at once, else the last error.
Result<std::string> awaitSocketToken(const std::string& tokenPath, const DeliveryTimings& timings);

/// The whole file trimmed of white space; the open or read error unchanged, or "socket token file
/// PATH is empty".
Result<std::string> readSocketToken(const std::string& tokenPath);

/// text without Unicode White_Space (as UTF-8) at either end.
std::string_view trimWhiteSpace(std::string_view text);

/// The open-url record for link and token.
SocketMessage socketMessage(const std::string& link, const std::string& token);

/// Compact JSON with members payload, token, type, "<", ">", "&", U+2028 and U+2029 escaped, and
/// one line feed.
std::string encodeSocketMessage(const SocketMessage& message);

/// Pauses for d through timings.pause, or sleeps when it is empty.
void pauseFor(const DeliveryTimings& timings, std::chrono::milliseconds d);

}  // namespace px::pxgit
