// Seed bytes for the TLS library's random pool.
#ifndef CVSSL_MAKERAND_H
#define CVSSL_MAKERAND_H

#include "cvssl_export.h"
#include "cvword.h"

// Fills buf[0 .. count-1] with bytes 0 to 254 drawn from a Knuth28RandGen
// seeded with (microseconds of the time of day) * (process id) mod 2^32.
// Returns false, with buf untouched, when count <= 0.
CVSSL_EXPORT bool createRandom(unsigned char* buf, int count);

namespace cvssl_internal {

// The seed createRandom forms from the clock's microseconds and the process
// id: their product modulo 2^32.
CvWord randomSeed(long microseconds, long pid);

// createRandom with the seed given instead of read from the clock: the same
// steps, so a test can reproduce the bytes. Not exported.
bool createRandomFromSeed(unsigned char* buf, int count, CvWord seed);

}  // namespace cvssl_internal

#endif
