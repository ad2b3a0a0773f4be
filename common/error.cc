#include "common/error.h"

#include <cctype>
#include <cstring>

namespace px {

std::string systemErrorText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf; the XSI one fills buf.
  // Both shapes are handled by looking at what comes back.
  std::string text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  text = strerror_r(err, buf, sizeof buf);
#else
  if (strerror_r(err, buf, sizeof buf) == 0) {
    text = buf;
  } else {
    text = "error " + std::to_string(err);
  }
#endif
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(systemErrorText(err));
  return Error(std::move(message), err);
}

Error bareSysError(int err) { return Error(systemErrorText(err), err); }

}  // namespace px
