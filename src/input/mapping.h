// The arithmetic of the injector that no platform call takes part in: where a
// fraction of the shared area lands on the desktop, and how wheel amounts
// become whole notches. Private to this folder.
#pragma once

#include <cstdint>

namespace input {

// The desktop pixel, counted from the desktop's edge (deskOrigin), that the
// fraction f of a shared area at origin with the given size names along one
// axis: origin + f * size, held inside 0 .. deskSize - 1 and cut towards
// zero. A NaN position (f NaN, or an infinite f times a zero size) is taken
// as f = 0. An empty desktop gives 0.
int PixelFromFraction(double f, int origin, int size, int deskOrigin, int deskSize);

// One wheel axis: wheel units (120 per notch) in, whole notches out, the
// remainder kept for the next amount in the same direction.
class WheelAxis {
 public:
  static constexpr int64_t UnitsPerNotch = 120;

  // The signed number of notches to inject now for amount (positive: down
  // or right). The amount is cut towards zero to whole units first; NaN
  // counts as nothing. A turn the other way drops the kept remainder, so it
  // never swallows a notch in the new direction. Bounded by maxNotches in
  // size; whatever lies beyond that is dropped.
  int Notches(double amount, int maxNotches);

  // Units kept towards the next notch, -119 .. 119.
  int64_t Rest() const { return rest; }

 private:
  int64_t rest = 0;
};

}  // namespace input
