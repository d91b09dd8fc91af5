#include "cvssl/makerand.h"
#include "makerand_internal.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "cvssl/randsecm.h"
#include "wordreduce.h"

namespace cvssl_internal {

CvWord randomSeed(long microseconds, long pid) {
  // Unsigned 32-bit product: wraps modulo 2^32.
  return static_cast<CvWord>(microseconds) * static_cast<CvWord>(pid);
}

bool createRandomFromSeed(unsigned char* buf, int count, CvWord seed) {
  if (count <= 0) return false;
  const std::unique_ptr<Knuth28RandGen> gen(new Knuth28RandGen(seed));
  if (gen->bad()) return false;
  // The generator's own step, run with the state in registers instead of
  // behind count virtual calls; the bytes are those of count calls of
  // LimitedNumber(255).
  //
  // LimitedNumber(255) computes x * 255 / (MaxRandom + 1) in doubles and
  // truncates, with MaxRandom + 1 = p = 2^31 - 1: 255 x is exact in a
  // double, and an exact quotient 255 x / p that is not an integer lies at
  // least 1/p below the next integer, far more than the division's rounding
  // error (below 2^-44 for quotients under 255), so the result is exactly
  // floor(255 x / p), computed here in integers. MaxRandom is 2^31 - 2, so
  // the bytes are 0 to 254.
  const SecondOrderStep step = SecondOrderStep::forModulus(
      gen->MultLast(), gen->MultCurr(), gen->Increment(), gen->Modulus());
  // The modulus is Knuth28RandGen's, a constant: the division by it below
  // compiles to a multiplication.
  constexpr std::uint64_t kP = SecondOrderStep::kMersenne31;
  if (step.divisor != kP) return false;
  std::uint64_t older = gen->LastSeed();
  std::uint64_t current = gen->CurrSeed();
  for (int i = 0; i < count; ++i) {
    const std::uint64_t next = step.next(older, current);
    older = current;
    current = next;
    buf[i] = static_cast<unsigned char>(next * 255 / kP);
  }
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
