// Linear interpolation between two neighbouring values, a + (b - a) * f, in the types given: the
// difference is formed in the values' type and the product and sum in the common type of that and
// the fraction's, so a float table read with a double fraction interpolates in double.
#pragma once

namespace modulekit {

template <class T, class F>
constexpr auto lerp(T a, T b, F fraction) {
  return a + (b - a) * fraction;
}

}  // namespace modulekit
