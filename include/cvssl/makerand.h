// Seed bytes for the TLS library's random pool.
#ifndef CVSSL_MAKERAND_H
#define CVSSL_MAKERAND_H

#include "cvssl/export.h"

// Fills buf[0 .. count-1] with bytes 0 to 254 drawn from a Knuth28RandGen
// seeded with (microseconds of the time of day) * (process id) mod 2^32.
// Returns false, with buf untouched, when count <= 0.
CVSSL_EXPORT bool createRandom(unsigned char* buf, int count);

#endif
