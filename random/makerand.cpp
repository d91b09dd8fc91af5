#include "makerand.h"

#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "randsecm.h"

namespace cvssl_internal {

CvWord randomSeed(long microseconds, long pid) {
  // Unsigned 32-bit product: wraps modulo 2^32.
  return static_cast<CvWord>(microseconds) * static_cast<CvWord>(pid);
}

bool createRandomFromSeed(unsigned char* buf, int count, CvWord seed) {
  if (count <= 0) return false;
  const std::unique_ptr<RandomGenerator> gen(new Knuth28RandGen(seed));
  if (gen->bad()) return false;
  // MaxRandom is 2^31 - 2, so the bound 255 gives bytes 0 to 254.
  for (int i = 0; i < count; ++i) {
    buf[i] = static_cast<unsigned char>(gen->LimitedNumber(255));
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
