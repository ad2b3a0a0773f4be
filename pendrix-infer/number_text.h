// Whole numbers read from a JSON number's source text, decided on its exact decimal digits, so that
// neither a double's rounding nor a huge exponent can mislead. Used by the request's reader and the
// schema check alike; reads nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace px::infer {

/// The int64 value of a JSON number's source text when that value is a whole number in range
/// ("5", "5.0", "1e3", "-0"); nullopt for a fraction ("1.5", "1e-1") or a value out of range.
std::optional<int64_t> wholeNumberFromText(std::string_view numberText);
/// The same for uint64: "0" to "18446744073709551615" in any such form, "-0" included.
std::optional<uint64_t> unsignedWholeNumberFromText(std::string_view numberText);

}  // namespace px::infer
