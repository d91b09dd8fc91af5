// The second-order congruential generator modulo m,
//   next = (MultLast * older + MultCurr * current + Increment) mod m,
// and Knuth28RandGen, its preset with Knuth's two-term recurrence modulo
// 2^31 - 1.
#ifndef CVSSL_RANDSECM_H
#define CVSSL_RANDSECM_H

#include <cstdint>

#include "cvssl/export.h"
#include "cvssl/cvword.h"
#include "cvssl/randsec.h"

class CVSSL_EXPORT SecConModRandGen : public SecConRandGen {
 public:
  // The seed is reduced modulo m; multipliers and increment are kept as
  // given. A modulus of 0 stands for 2^32 (see modarith.h): nothing is
  // reduced, MaxRandom is 4294967295 and the numbers are those of
  // SecConRandGen with the same parameters.
  SecConModRandGen(CvWord multLast, CvWord multCurr, CvWord increment,
                   CvWord modulus, CvWord seed);
  ~SecConModRandGen() override;

  RandomGenerator* ReCreate() const override;
  void Reset() override;
  CvWord MaxRandom() const override;
  CvWord Number() override;

  CvWord Modulus() const { return modulus_; }

 private:
  CvWord modulus_;
  // Number's fast path, fixed at construction: the modulus as a 64-bit
  // divisor (2^32 for a modulus of 0), its reciprocal floor((2^64-1) / d)
  // and the increment reduced modulo d.
  std::uint64_t divisor_;
  std::uint64_t reciprocal_;
  std::uint64_t reducedIncrement_;
};

// X(n) = (271828183 X(n-1) + 1833324378 X(n-2)) mod (2^31 - 1), that is
// (271828183 X(n-1) - 314159269 X(n-2)) mod (2^31 - 1).
class CVSSL_EXPORT Knuth28RandGen : public SecConModRandGen {
 public:
  explicit Knuth28RandGen(CvWord seed);
  ~Knuth28RandGen() override;
};

#endif
