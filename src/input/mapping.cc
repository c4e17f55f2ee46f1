#include "input/mapping.h"

#include <algorithm>
#include <cmath>

namespace input {

int PixelFromFraction(double f, int origin, int size, int deskOrigin, int deskSize) {
  if (deskSize <= 0) return 0;
  double p = (std::isnan(f) ? 0.0 : f) * size + origin - deskOrigin;
  if (std::isnan(p)) p = static_cast<double>(origin) - deskOrigin;
  // Clamp before converting: a double outside int's range does not convert.
  p = std::clamp(p, 0.0, static_cast<double>(deskSize - 1));
  return static_cast<int>(p);
}

int WheelAxis::Notches(double amount, int maxNotches) {
  if (std::isnan(amount) || maxNotches <= 0) return 0;
  // Anything past maxNotches is dropped anyway; bounding the amount first
  // keeps the conversion defined for any double.
  const double bound = static_cast<double>(maxNotches + 1) * UnitsPerNotch;
  const auto units = static_cast<int64_t>(std::clamp(amount, -bound, bound));
  if (units == 0) return 0;
  if ((units > 0 && rest < 0) || (units < 0 && rest > 0)) rest = 0;
  rest += units;
  const int64_t notches = rest / UnitsPerNotch;  // towards zero, like the remainder
  rest -= notches * UnitsPerNotch;
  return static_cast<int>(std::clamp<int64_t>(notches, -maxNotches, maxNotches));
}

}  // namespace input
