#include "pendrix-mcp-launcher/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/fd_unix.h"
#include "common/json.h"
#include "common/path.h"
#include "pendrix-mcp-launcher/start_unix.h"

namespace px::mcp {

namespace {

std::string withHint(std::string text) {
  text.append(kSetupHint);
  return text;
}

Error notOpened(const std::string& path, const Error& cause) {
  return Error(withHint(path + " could not be opened (" + underlying(cause) + "). "));
}

Error incomplete(const std::string& path) { return Error(withHint(path + " is incomplete. ")); }

// A member present with the value null counts as absent; a top level that is no object has none.
const JsonValue* member(const JsonValue& top, std::string_view name) {
  if (top.type() != JsonType::kObject) return nullptr;
  const JsonValue* value = top.find(name);
  return value && !value->isNull() ? value : nullptr;
}

}  // namespace

Result<std::string> registrationPath(const char* home) {
  if (home == nullptr || *home == '\0') {
    return Error("The home folder could not be found ($HOME is not defined).");
  }
  return joinPath({home, ".pendrix", "claude-plugin.json"});
}

Result<std::string> readRegistrationText(const std::string& path) {
  Result<UniqueFd> fd = openRegistration(path);
  if (!fd) {
    if (fd.error().sysErrno() == ENOENT) {
      return Error(withHint("Pendrix Desktop has not set up this plugin. "));
    }
    return notOpened(path, fd.error());
  }
  // Type, owner, mode and content all come from this one descriptor, so a file swapped in at the
  // path after the open cannot lend its checks to another file's content.
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return notOpened(path, sysError("fstat", path));
  if (!S_ISREG(status.st_mode)) return Error(path + " is not a regular file.");
  if (Error err = checkPrivate(path, status)) return err;

  // One byte past the limit is enough to tell that the file is too long; nothing more is read.
  constexpr size_t kReadLimit = kMaxRegistrationBytes + 1;
  std::string bytes;
  size_t expected = status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0;
  bytes.resize(std::min(expected, kMaxRegistrationBytes) + 1);
  size_t got = 0;
  while (got < kReadLimit) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kReadLimit));
    ssize_t n = retryOnEintr([&] { return ::read(fd->get(), bytes.data() + got, bytes.size() - got); });
    if (n < 0) {
      return Error(withHint(path + " could not be read (" + underlying(sysError("read", path)) + "). "));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (got > kMaxRegistrationBytes) return Error(withHint(path + " is not valid JSON. "));
  return bytes;
}

// Only the four members are built, and of "args" and "env" only one level: what else the file
// holds is read by the same rules, so it still decides whether the file is JSON, but takes no memory.
constexpr std::string_view kMembers[] = {"version", "command", "args", "env"};

Result<Registration> parseRegistration(const std::string& path, std::string_view bytes) {
  Result<JsonDocument> doc = readJson(bytes, {.keepMembers = kMembers, .buildDepth = 2});
  if (!doc) return Error(withHint(path + " is not valid JSON. "));
  const JsonValue& top = *doc;

  // Exactly 1 after conversion to a double, so 1.0, 1e0 and 10e-1 all qualify.
  const JsonValue* version = member(top, "version");
  if (!version || version->type() != JsonType::kNumber || version->asNumber() != 1.0) {
    return Error(path +
                 " was written for a different version of this plugin. Update Pendrix Desktop and "
                 "the plugin.");
  }

  const JsonValue* command = member(top, "command");
  if (!command || command->type() != JsonType::kString || command->asString().empty() ||
      command->asString()[0] != '/') {
    return incomplete(path);
  }
  const JsonValue* args = member(top, "args");
  if (!args || args->type() != JsonType::kArray) return incomplete(path);
  for (const JsonValue& arg : args->items()) {
    if (arg.type() != JsonType::kString) return incomplete(path);
  }
  const JsonValue* env = member(top, "env");
  if (!env || env->type() != JsonType::kObject) return incomplete(path);
  for (const JsonMember& m : env->members()) {
    if (m.value().type() != JsonType::kString) return incomplete(path);
  }

  // The reader already keeps one member per name, holding the last occurrence's value.
  Registration reg;
  reg.command = command->asString();
  reg.args = args->items();
  reg.env = env->members();
  reg.document = std::move(doc.value());  // the views above point into its storage, which stays put
  return reg;
}

Result<Registration> readRegistration(std::string& path) {
  Result<std::string> built = registrationPath(std::getenv("HOME"));
  if (!built) return built.error();
  path = std::move(*built);
  Result<std::string> bytes = readRegistrationText(path);
  if (!bytes) return bytes.error();
  return parseRegistration(path, *bytes);
}

std::string underlying(const Error& error) {
  if (error.sysErrno() != 0) return systemErrorText(error.sysErrno());
  return error.message();
}

}  // namespace px::mcp
