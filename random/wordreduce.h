// Division-free reduction of a 64-bit value by a fixed divisor of at most
// 2^32, for the inner step of SecConModRandGen. Internal to the library.
//
// With d the divisor and R = floor((2^64 - 1) / d), R >= 2^64/d - 1, so for
// every x < 2^64 the estimate q' = floor(x * R / 2^64) satisfies
// x/d - 1 < q' <= x/d: it is the true quotient or one less. x - q' * d then
// lies in [0, 2d), and one conditional subtraction gives the exact residue.
#ifndef CVSSL_WORDREDUCE_H
#define CVSSL_WORDREDUCE_H

#include <cstdint>
#include <limits>

namespace cvssl_internal {

__extension__ typedef unsigned __int128 Uint128;

// The reciprocal of divisor (1 to 2^32) for reduceByReciprocal.
inline std::uint64_t reciprocalOf(std::uint64_t divisor) {
  return std::numeric_limits<std::uint64_t>::max() / divisor;
}

// x mod divisor, exact for every 64-bit x.
inline std::uint64_t reduceByReciprocal(std::uint64_t x, std::uint64_t divisor,
                                        std::uint64_t reciprocal) {
  const auto quotient =
      static_cast<std::uint64_t>((static_cast<Uint128>(x) * reciprocal) >> 64);
  const std::uint64_t rest = x - quotient * divisor;
  return rest >= divisor ? rest - divisor : rest;
}

}  // namespace cvssl_internal

#endif
