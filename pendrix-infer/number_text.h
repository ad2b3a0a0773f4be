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

/// The least whole number at or above the value of a JSON number's source text ("1.5" gives 2,
/// "-1.5" gives -1, "1e-400" gives 1); nullopt when that is out of int64 range or the text is no number.
std::optional<int64_t> ceilingFromText(std::string_view numberText);
/// The greatest whole number at or below that value ("1.5" gives 1, "-1e-400" gives -1); nullopt
/// when that is out of int64 range or the text is no number.
std::optional<int64_t> floorFromText(std::string_view numberText);

}  // namespace px::infer
