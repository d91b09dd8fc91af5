// The seeded half of createRandom, for white-box tests. Internal.
#ifndef CVSSL_MAKERAND_INTERNAL_H
#define CVSSL_MAKERAND_INTERNAL_H

#include "cvssl/cvword.h"

namespace cvssl_internal {

// The seed createRandom forms from the clock's microseconds and the process
// id: their product modulo 2^32.
CvWord randomSeed(long microseconds, long pid);

// createRandom with the seed given instead of read from the clock: the same
// steps, so a test can reproduce the bytes.
bool createRandomFromSeed(unsigned char* buf, int count, CvWord seed);

}  // namespace cvssl_internal

#endif
