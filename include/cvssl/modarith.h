// Arithmetic on 32-bit words modulo a word m. Sums and products are formed
// exactly in 64 bits before they are reduced, so nothing overflows first.
//
// A modulus of 0 stands for 2^32, the range of the word itself: the result
// is the low word of the exact sum or product and the quotient is its high
// word, exactly as the two-parameter variants split them. No function here
// ever divides by zero.
#ifndef CVSSL_MODARITH_H
#define CVSSL_MODARITH_H

#include "cvssl/export.h"
#include "cvssl/cvword.h"

// Result of the _c variants: the reduced value and the quotient of the
// reduction (or, without a modulus, the high word of the exact result).
struct mod_result {
  CvWord value;
  CvWord carry;
};

// (a + b) mod m; m == 0 means 2^32.
CVSSL_EXPORT CvWord mod_add(CvWord a, CvWord b, CvWord m);

// (a * b) mod m; m == 0 means 2^32. The product of two words always fits in
// 64 unsigned bits, so products of 2^63 and more are reduced as the unsigned
// values they are: the result is the true residue.
CVSSL_EXPORT CvWord mod_mult(CvWord a, CvWord b, CvWord m);

// The inverse of a modulo m by the extended Euclidean algorithm, or 0 when
// there is none. 0, 1 and m itself are returned unchanged. Every modulus is
// accepted, 0 included (then every a other than 0 and 1 gives 0).
CVSSL_EXPORT CvWord mod_invert(CvWord a, CvWord m);

// value = (a + b) mod m, carry = low word of (a + b) div m; m == 0 means 2^32.
CVSSL_EXPORT mod_result mod_add_c(CvWord a, CvWord b, CvWord m);

// value = (a * b) mod m, carry = low word of (a * b) div m; m == 0 means
// 2^32. Products of 2^63 and more give the true residue and quotient of the
// unsigned product.
CVSSL_EXPORT mod_result mod_mult_c(CvWord a, CvWord b, CvWord m);

// The exact sum split into its low word (value) and high word (carry, 0 or 1).
CVSSL_EXPORT mod_result mod_add_c(CvWord a, CvWord b);

// The exact product split into its low word (value) and high word (carry).
CVSSL_EXPORT mod_result mod_mult_c(CvWord a, CvWord b);

#endif
