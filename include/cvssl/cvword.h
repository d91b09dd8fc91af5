// The word of the pseudo-random subsystem: every seed, value, multiplier,
// increment, modulus and bound is a 32-bit unsigned integer, whatever the
// width of the platform's unsigned long.
#ifndef CVSSL_CVWORD_H
#define CVSSL_CVWORD_H

#include <cstdint>

typedef std::uint32_t CvWord;

#endif
