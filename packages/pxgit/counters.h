// Git's two path counters, read from the environment.
#pragma once

#include <cstdint>

namespace px::pxgit {

/// Base-10 signed 64-bit value of an optional single sign and digits; unset, empty or malformed
/// text gives 0, and a value beyond the range gives the nearest bound. Never fails.
int64_t parseCounter(const char* text);

/// parseCounter of the environment variable `name`.
int64_t counterFromEnv(const char* name);

}  // namespace px::pxgit
