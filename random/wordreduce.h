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

// One step of the second-order congruential recurrence modulo d,
//   next = (multLast * older + increment + multCurr * current) mod d,
// with every product reduced by the reciprocal of d. SecConModRandGen's
// Number and createRandom's draws both run this one step.
struct SecondOrderStep {
  // 2^31 - 1, the modulus of Knuth28RandGen: 2^31 = 1 (mod d), so a product
  // is reduced by folding its high bits onto its low 31 bits, without a
  // multiplication.
  static constexpr std::uint64_t kMersenne31 = 2147483647;

  std::uint64_t multLast;
  std::uint64_t multCurr;
  std::uint64_t reducedIncrement;  // increment mod d
  std::uint64_t divisor;           // d: the modulus, or 2^32 for a modulus of 0
  std::uint64_t reciprocal;        // reciprocalOf(d)

  // A modulus of 0 stands for 2^32 (see modarith.h), never divided by.
  static SecondOrderStep forModulus(std::uint32_t multLast, std::uint32_t multCurr,
                                    std::uint32_t increment, std::uint32_t modulus) {
    const std::uint64_t d = modulus == 0 ? (std::uint64_t{1} << 32) : std::uint64_t{modulus};
    return SecondOrderStep{multLast, multCurr, std::uint64_t{increment} % d, d,
                           reciprocalOf(d)};
  }

  // x mod d for every 64-bit x. Two folds leave at most 2^31 + 7, which one
  // subtraction brings below d.
  std::uint64_t reduce(std::uint64_t x) const {
    if (divisor == kMersenne31) {
      x = (x & kMersenne31) + (x >> 31);
      x = (x & kMersenne31) + (x >> 31);
      return x >= kMersenne31 ? x - kMersenne31 : x;
    }
    return reduceByReciprocal(x, divisor, reciprocal);
  }

  // The older value's product and the increment are summed first, the
  // current value's product last, so that the chain that depends on the
  // newest value is short.
  std::uint64_t next(std::uint64_t older, std::uint64_t current) const {
    // Modulo 2^31 - 1, with values below 2^31 (as the generator keeps them;
    // a state set by hand may hold larger ones) and multipliers below 2^32,
    // the whole sum stays below 2^64 and is reduced once.
    if (divisor == kMersenne31 && ((older | current) >> 31) == 0) {
      return reduce(multLast * older + multCurr * current + reducedIncrement);
    }
    std::uint64_t rest = reduce(multLast * older) + reducedIncrement;
    if (rest >= divisor) rest -= divisor;
    std::uint64_t value = reduce(multCurr * current) + rest;
    if (value >= divisor) value -= divisor;
    return value;
  }
};

}  // namespace cvssl_internal

#endif
