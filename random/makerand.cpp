#include "cvssl/makerand.h"
#include "makerand_internal.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "cvssl/randsecm.h"

namespace cvssl_internal {

CvWord randomSeed(long microseconds, long pid) {
  // Unsigned 32-bit product: wraps modulo 2^32.
  return static_cast<CvWord>(microseconds) * static_cast<CvWord>(pid);
}

namespace {

// Writes what `count` calls of LimitedNumber(255) on a Knuth28RandGen whose
// older and current values are `older` and `current` would give, in order,
// with the state kept in registers instead of behind virtual calls.
//
// The step is x' = (271828183 x + 1833324378 x_older) mod p, p = 2^31 - 1;
// the sum is below 2^63 and 2^31 = 1 (mod p), so two folds of the high bits
// onto the low 31 bits and one subtraction reduce it. LimitedNumber(255)
// computes x * 255 / (MaxRandom + 1) = 255 x / p in doubles and truncates:
// 255 x is exact in a double, and an exact quotient 255 x / p that is not an
// integer lies at least 1/p below the next integer, far more than the
// division's rounding error (below 2^-44 for quotients under 255), so the
// result is exactly floor(255 x / p), computed here in integers.
void fillKnuthBytes(unsigned char* buf, int count, std::uint64_t older,
                    std::uint64_t current) {
  constexpr std::uint64_t kP = 2147483647;
  for (int i = 0; i < count; ++i) {
    std::uint64_t t = 1833324378u * older + 271828183u * current;
    t = (t & kP) + (t >> 31);
    t = (t & kP) + (t >> 31);
    if (t >= kP) t -= kP;
    older = current;
    current = t;
    buf[i] = static_cast<unsigned char>(t * 255 / kP);
  }
}

}  // namespace

bool createRandomFromSeed(unsigned char* buf, int count, CvWord seed) {
  if (count <= 0) return false;
  const std::unique_ptr<Knuth28RandGen> gen(new Knuth28RandGen(seed));
  if (gen->bad()) return false;
  // MaxRandom is 2^31 - 2, so the bound 255 gives bytes 0 to 254.
  fillKnuthBytes(buf, count, gen->LastSeed(), gen->CurrSeed());
  return true;
}

}  // namespace cvssl_internal

bool createRandom(unsigned char* buf, int count) {
  // Checked before the clock is read: nothing at all happens for it.
  if (count <= 0) return false;
  timeval now{};
  gettimeofday(&now, nullptr);
  const CvWord seed = cvssl_internal::randomSeed(static_cast<long>(now.tv_usec),
                                                 static_cast<long>(getpid()));
  return cvssl_internal::createRandomFromSeed(buf, count, seed);
}
