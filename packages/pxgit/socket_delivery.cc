/*
 * Hands a link to a listening application over a Unix socket found in the product directory.
 * openUrlViaSocket lets openPendrixSocket try the entries in name order; the first one that
 * accepts a connection, proves to be this user's and has a readable token beside it is used. Link
 * and token then leave as one JSON line on that connection. Entries are looked up through the
 * context's directory descriptor, which stays open here because it belongs to the caller.
 */
#include "packages/pxgit/socket_delivery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/path.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/owner_unix.h"
#include "packages/pxgit/socket_unix.h"

namespace px::pxgit {

namespace {

constexpr std::string_view kSocketPrefix = ".sock";
constexpr std::string_view kTokenSuffix = ".token";

// Unicode White_Space other than ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the front (or back) of text, or 0.
size_t spaceAtFront(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (std::string_view s : kWideSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

// Each wide space begins with a UTF-8 lead byte, so in valid text a match at the end is a whole
// character, not the tail of another.
size_t spaceAtBack(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view s : kWideSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

// The name is copied because a dirent may be overwritten by the next readdir. The type is the raw
// d_type, which can be DT_UNKNOWN.
struct Candidate {
  std::string name;
  unsigned char type;
};

}  // namespace

// A pause function set in timings replaces the real sleep, so the caller decides how time passes.
void pauseFor(const DeliveryTimings& timings, std::chrono::milliseconds d) {
  if (timings.pause) {
    timings.pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The result points into text and must not outlive it. A no-break space, "abc" and a line feed
// lose two bytes in front and one at the back; text of white space alone becomes empty.
std::string_view trimWhiteSpace(std::string_view text) {
  while (size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

// Token files share the socket prefix, so the suffix tells them apart: ".sock1" passes and
// ".sock1.token" does not.
bool isSocketEntry(std::string_view name, bool isDirectory) {
  return !isDirectory && name.starts_with(kSocketPrefix) && !name.ends_with(kTokenSuffix);
}

std::string socketTokenPath(const std::string& socketPath) { return socketPath + std::string(kTokenSuffix); }

Result<std::string> readSocketToken(int dirFd, const std::string& name, const std::string& tokenPath) {
  // The application's directory, yet the token goes to whoever listens: a link to another file of
  // the user's, a FIFO or /dev/zero in its place must not be read.
  Result<UniqueFd> fd = openOwnRegularFileAt(dirFd, name, tokenPath, O_RDONLY);
  if (!fd) return fd.error();
  // Asking for one byte beyond the limit tells a file of exactly kMaxTokenBytes, which is
  // accepted, from a longer one, which is refused rather than cut.
  Result<std::string> text = readAll(fd->get(), tokenPath, kMaxTokenBytes + 1);
  if (!text) return text.error();
  if (text->size() > kMaxTokenBytes) return sysError("read", tokenPath, EFBIG);
  std::string_view token = trimWhiteSpace(*text);
  if (token.empty()) return Error("socket token file " + tokenPath + " is empty");
  return std::string(token);
}

// Only ENOENT is worth another try, as the token file may still appear after the socket does. Any
// other failure, an empty file included, ends the wait at once.
Result<std::string> awaitSocketToken(int dirFd, const std::string& name, const std::string& tokenPath,
                                     const DeliveryTimings& timings) {
  Error last;
  for (int i = 0; i < timings.tokenReads; ++i) {
    Result<std::string> token = readSocketToken(dirFd, name, tokenPath);
    if (token) return token;
    if (token.error().sysErrno() != ENOENT) return token.error();
    last = token.error();
    pauseFor(timings, timings.tokenPause);
  }
  return last;
}

SocketMessage socketMessage(const std::string& link, const std::string& token) {
  return SocketMessage{link, token, "open-url"};
}

std::string encodeSocketMessage(const SocketMessage& message) {
  JsonWriter writer(JsonWriter::Options{.htmlSafe = true});
  writer.beginObject();
  writer.key("payload");
  writer.string(message.payload);
  writer.key("token");
  writer.string(message.token);
  writer.key("type");
  writer.string(message.type);
  writer.endObject();
  std::string out = writer.take();
  // The line feed ends the message; inside a JSON string a line feed is written as an escape, so
  // the two cannot be confused.
  out.push_back('\n');
  return out;
}

Result<UniqueFd> connectOwnSocket(int dirFd, const std::string& name, const std::string& socketPath) {
  struct stat st;
  // Without following links, a link is judged as a link and fails the socket test, even when it
  // leads to a socket of this user.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("lstat", socketPath);
  if (!S_ISSOCK(st.st_mode) || !isOwnedByCurrentUser(st)) {
    return Error(socketPath + " is not a socket owned by this user");
  }
  Result<UniqueFd> fd = connectUnixSocketAt(dirFd, name, socketPath);
  if (!fd) return fd.error();
  // The entry may have been swapped since the lstat; the listener's own credentials decide.
  Result<uid_t> peer = peerUid(fd->get(), socketPath);
  if (!peer) return peer.error();
  // Returning here drops fd, which closes the connection before any token has been read or sent.
  if (*peer != ::getuid()) return Error(socketPath + " is served by another user");
  return fd;
}

FoundSocket openPendrixSocket(const DeliveryContext& context) {
  const int dirFd = context.productDirFd;
  std::vector<Candidate> candidates;
  {
    // A description of its own to read the names from, so the shared one keeps its offset.
    int own = retryOnEintr([&] { return ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (own < 0) return {};
    // On success the stream owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed by hand.
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      ::close(own);
      return {};
    }
    while (dirent* d = ::readdir(dir)) candidates.push_back({d->d_name, d->d_type});
    ::closedir(dir);
  }
  // readdir promises no order, so sorting makes the choice repeatable. It compares text, not
  // numbers: ".sock10" comes before ".sock2".
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

  bool answeredWithoutToken = false;
  for (const Candidate& c : candidates) {
    if (!c.name.starts_with(kSocketPrefix)) continue;
    const std::string socketPath = joinPath({context.productDir, c.name});
    bool isDirectory = c.type == DT_DIR;
    // Some file systems do not report a type. If the lookup fails as well, the entry counts as no
    // directory, and connectOwnSocket then judges it.
    if (c.type == DT_UNKNOWN) {
      struct stat st;
      isDirectory = ::fstatat(dirFd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isSocketEntry(c.name, isDirectory)) continue;

    // Connecting comes before the token, so a socket nobody serves is skipped without going
    // through the token's retries.
    Result<UniqueFd> fd = connectOwnSocket(dirFd, c.name, socketPath);
    if (!fd) {
      logDebug("Failed to connect to socket %s: %v", socketPath, fd.error());
      continue;
    }
    Result<std::string> token =
        awaitSocketToken(dirFd, c.name + std::string(kTokenSuffix), socketTokenPath(socketPath), context.timings);
    if (!token) {
      logDebug("Failed to read token for socket %s: %v", socketPath, token.error());
      // Remembered across the loop so that the caller can tell a listener without a usable token
      // from no listener at all; a later candidate may still succeed.
      answeredWithoutToken = true;
      continue;  // the connection closes here
    }
    logDebug("Connected to socket: %s", socketPath);
    return {SocketSearch::kConnected, SocketConnection{std::move(*fd), socketPath, std::move(*token)}};
  }
  return {answeredWithoutToken ? SocketSearch::kNoReadableToken : SocketSearch::kNoSocket, {}};
}

// Finding no usable socket is an outcome, not an error. An Error means that sending failed on the
// chosen connection, and no other socket is tried after that.
Result<DeliveryOutcome> openUrlViaSocket(const std::string& link, const DeliveryContext& context) {
  FoundSocket found = openPendrixSocket(context);
  if (found.search == SocketSearch::kNoSocket) return DeliveryOutcome::kNoSocket;
  if (found.search == SocketSearch::kNoReadableToken) return DeliveryOutcome::kSocketWithoutToken;
  SocketConnection& c = found.connection;
  Error err = sendAll(c.fd.get(), encodeSocketMessage(socketMessage(link, c.token)), c.path);
  c.fd.reset();
  if (err) return err;
  return DeliveryOutcome::kDelivered;
}

}  // namespace px::pxgit
