#pragma once
// Numbers as error messages show them: short enough to read, exact enough to act on.
#include <string>
#include <string_view>

namespace quorvel {

// "nan", "inf", "-inf"; an integral value below 1e16 in magnitude as its integer digits ("3",
// "-12"); anything else by its shortest round-trip digits ("0.5", "1e+300", "1.5e-07").
std::string number_text(double v);

// Whether a decimal number (optional "-", digits, optional fraction and exponent) whose
// conversion left the double range lies above it (else below it, where it rounds to zero).
bool decimal_beyond_largest(std::string_view text) noexcept;

}  // namespace quorvel
