// Saturating conversions of the firmware's arithmetic.
#include "firmware/ecat/FwMath.h"

// Range checks come before each cast because converting NaN or an out-of-range double to an
// integer is undefined; the ring reduction sizes its ring through the 64-bit conversion.
std::int32_t Mot_TruncToInt32(double x) {
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(x);
}

std::int64_t Mot_TruncToInt64(double x) {
  if (!(x == x)) return 0;
  if (x >= 9.2233720368547748e18) return INT64_MAX;
  if (x <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

double RoundHalfAway(double x) { return x >= 0.0 ? x + 0.5 : x - 0.5; }
std::int32_t Fw_RingModulo(double fRangeUnits, double fPosScale, std::int64_t nPulses) {
  std::int64_t R = Mot_TruncToInt64(fRangeUnits * fPosScale);
  // Negating INT64_MIN would overflow, so its magnitude becomes INT64_MAX.
  if (R < 0) R = (R == INT64_MIN) ? INT64_MAX : -R;
  if (R == 0) return 0;
  std::int64_t r = nPulses % R;
  // The remainder takes the sign of nPulses: with R = 360, -370 leaves -10, which becomes 350.
  if (r < 0) r += R;
  return static_cast<std::int32_t>(r);
}
