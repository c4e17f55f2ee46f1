// Colour arithmetic on 0x00BBGGRR words.

#include <algorithm>
#include <cmath>

#include "ui/canvas.h"

namespace ui {

// Blends the three low colour bytes separately, rounding towards zero: 16 to 33 at 0.5 is 24.5 and
// gives 24.
Color Mix(Color a, Color b, double t) {
  // NaN would pass through clamp and has no defined conversion to int.
  t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  Color out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    double ca = (a >> shift) & 0xFF;
    double cb = (b >> shift) & 0xFF;
    out |= static_cast<Color>(static_cast<int>(ca + (cb - ca) * t)) << shift;
  }
  return out;
}

Color Lighten(Color c, double t) {
  return Mix(c, 0xFFFFFF, t);
}

}  // namespace ui
