#include "cvssl/modarith.h"

#include <cstdint>

namespace {

// The modulus as a divisor: 0 stands for 2^32, so that the residue is the
// low word and the quotient the high word, and nothing divides by zero.
std::uint64_t divisorOf(CvWord m) {
  return m == 0 ? (std::uint64_t{1} << 32) : std::uint64_t{m};
}

// x = q * d + r with r < d; carry is the low word of q. The product of two
// words is below 2^64, so x is always the exact unsigned value.
mod_result reduce(std::uint64_t x, CvWord m) {
  const std::uint64_t d = divisorOf(m);
  return mod_result{static_cast<CvWord>(x % d), static_cast<CvWord>(x / d)};
}

mod_result split(std::uint64_t x) {
  return mod_result{static_cast<CvWord>(x), static_cast<CvWord>(x >> 32)};
}

}  // namespace

CvWord mod_add(CvWord a, CvWord b, CvWord m) {
  return reduce(std::uint64_t{a} + b, m).value;
}

CvWord mod_mult(CvWord a, CvWord b, CvWord m) {
  return reduce(std::uint64_t{a} * b, m).value;
}

mod_result mod_add_c(CvWord a, CvWord b, CvWord m) {
  return reduce(std::uint64_t{a} + b, m);
}

mod_result mod_mult_c(CvWord a, CvWord b, CvWord m) {
  return reduce(std::uint64_t{a} * b, m);
}

mod_result mod_add_c(CvWord a, CvWord b) { return split(std::uint64_t{a} + b); }

mod_result mod_mult_c(CvWord a, CvWord b) { return split(std::uint64_t{a} * b); }

CvWord mod_invert(CvWord a, CvWord m) {
  if (a == 0 || a == 1 || a == m) return a;
  // Remainders are words; the Bezout coefficients are two's-complement
  // 32-bit values kept in unsigned words, so their arithmetic wraps.
  CvWord r0 = m;
  CvWord r1 = a;
  CvWord s0 = 0;
  CvWord s1 = 1;
  while (r1 != 0) {
    const CvWord q = r0 / r1;
    const CvWord r = r0 % r1;
    r0 = r1;
    r1 = r;
    const CvWord t = s0 - q * s1;
    s0 = s1;
    s1 = t;
  }
  if (r0 != 1) return 0;
  // s0 read as signed: positive means 1 .. 2^31 - 1.
  const bool positive = s0 != 0 && s0 < (CvWord{1} << 31);
  return positive ? s0 : s0 + m;
}
