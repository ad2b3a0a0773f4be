// Delivering a link to the desktop application over one of its Unix-domain sockets.
//
// The application listens on sockets named ".sock*" in the product temporary directory and keeps a
// token file beside each (the socket path plus ".token"). One attempt connects to the candidates in
// name order, waits briefly for the token and writes one open-url message to the first socket whose
// token it can read. A candidate is used only when it is a socket of the user's own and the
// process listening on it runs as the user too; a token file only when it is a regular file of the
// user's. Nothing is ever read from a socket; every connection is closed after its attempt. When no
// socket takes the link, openUrl (open_url.h) starts the application (app_launch.h).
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
  int lockWaits = 30;                                 // pauses for a held lock before giving up
  int attemptsAfterStart = 20;                        // delivery attempts after a start
  std::chrono::milliseconds attemptPause{1000};       // after each unsuccessful attempt
  int withoutTokenLimit = 3;                          // consecutive socketWithoutToken = success
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep for the time
};

/// What delivery needs to know about this process.
struct DeliveryContext {
  DeliveryTimings timings;
  // The product temporary directory, opened and checked once (git_diff_dir.h): sockets, token
  // files and the lock file are reached through productDirFd only; productDir names it in
  // messages and debug lines.
  int productDirFd = -1;
  std::string productDir;
  std::optional<std::string> executablePath;  // as reported at start; nullopt: none reported
  std::optional<std::string> workingDir;      // at start; nullopt: see workingDirError
  Error workingDirError;                      // why workingDir is unknown
};

/// The result of one delivery attempt that did not fail.
enum class DeliveryOutcome { kNoSocket, kSocketWithoutToken, kDelivered };

/// Token files larger than this are not read.
constexpr size_t kMaxTokenBytes = 4096;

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

/// What openPendrixSocket found.
enum class SocketSearch {
  kNoSocket,         // no candidate took a connection
  kNoReadableToken,  // some did, but none had a readable token
  kConnected,        // the connection holds the first candidate with a token
};
struct FoundSocket {
  SocketSearch search = SocketSearch::kNoSocket;
  SocketConnection connection;  // only for kConnected
};

/// One attempt over the sockets of the product temporary directory. Only a failed write is an error.
Result<DeliveryOutcome> openUrlViaSocket(const std::string& link, const DeliveryContext& context);

/// Tries the candidates in name order and stops at the first one that connects, is the user's
/// own (on both ends) and has a readable token. Never fails: an unreadable directory is kNoSocket.
FoundSocket openPendrixSocket(const DeliveryContext& context);

/// Connects to the socket name of the directory dirFd (socketPath in messages; AT_FDCWD: name is a
/// path) when its status, not followed, shows a socket owned by the real user and the process at
/// the other end runs as that user. Errors: "lstat PATH: reason", "PATH is not a socket owned by
/// this user", the connect error, "PATH is served by another user".
Result<UniqueFd> connectOwnSocket(int dirFd, const std::string& name, const std::string& socketPath);

/// A candidate: not a directory, name begins with ".sock" and does not end with ".token".
bool isSocketEntry(std::string_view name, bool isDirectory);

/// The socket path with ".token" appended.
std::string socketTokenPath(const std::string& socketPath);

/// readSocketToken up to tokenReads times, pausing tokenPause after each read that found no file
/// (the last one included); any other failure is returned at once, else the last error.
Result<std::string> awaitSocketToken(int dirFd, const std::string& name, const std::string& tokenPath,
                                     const DeliveryTimings& timings);

/// The file name of the directory dirFd (tokenPath in messages; AT_FDCWD: name is a path) trimmed
/// of white space. It is opened without following a link or waiting on a FIFO and must be a
/// regular file of the user's (else "PATH is not a regular file owned by this user") of at most
/// kMaxTokenBytes (else "read PATH: file too large"); the open or read error unchanged, or "socket
/// token file PATH is empty".
Result<std::string> readSocketToken(int dirFd, const std::string& name, const std::string& tokenPath);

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
