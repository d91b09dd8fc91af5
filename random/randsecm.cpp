#include "cvssl/randsecm.h"

#include "wordreduce.h"

using cvssl_internal::reciprocalOf;
using cvssl_internal::reduceByReciprocal;

SecConModRandGen::SecConModRandGen(CvWord multLast, CvWord multCurr,
                                   CvWord increment, CvWord modulus,
                                   CvWord seed)
    : SecConRandGen(multLast, multCurr, increment, seed),
      modulus_(modulus),
      // A modulus of 0 is taken as 2^32 (see modarith.h), never divided by.
      divisor_(modulus == 0 ? (std::uint64_t{1} << 32) : std::uint64_t{modulus}),
      reciprocal_(reciprocalOf(divisor_)),
      reducedIncrement_(std::uint64_t{increment} % divisor_) {
  SetSeed(static_cast<CvWord>(std::uint64_t{seed} % divisor_));
  SecConModRandGen::Reset();
}

SecConModRandGen::~SecConModRandGen() = default;

RandomGenerator* SecConModRandGen::ReCreate() const {
  return new SecConModRandGen(MultLast(), MultCurr(), Increment(), modulus_,
                              Seed());
}

void SecConModRandGen::Reset() { SecConRandGen::Reset(); }

CvWord SecConModRandGen::MaxRandom() const { return modulus_ - 1; }

CvWord SecConModRandGen::Number() {
  // The step is
  //   a = mod_mult(MultCurr, current, m)   b = mod_mult(MultLast, older, m)
  //   next = mod_add(mod_add(a, b, m), Increment, m)
  // that is (a + b + Increment) mod m, computed here without a division and
  // with the current value's product last on the chain: the older value's
  // product and the increment are summed first, and each product (below
  // 2^64) is reduced with the reciprocal fixed at construction. The results
  // are those of mod_mult and mod_add for every operand, including a
  // modulus of 0 (divisor 2^32).
  //
  // The older value is stored first, apart from the new current value: as
  // two word stores the next call's loads read them back without delay,
  // where one merged wide store stalled store-to-load forwarding.
  const CvWord older = LastSeed();
  const CvWord current = CurrSeed();
  SetLastSeed(current);
  const std::uint64_t d = divisor_;
  std::uint64_t rest =
      reduceByReciprocal(std::uint64_t{MultLast()} * older, d, reciprocal_) + reducedIncrement_;
  if (rest >= d) rest -= d;
  std::uint64_t next =
      reduceByReciprocal(std::uint64_t{MultCurr()} * current, d, reciprocal_) + rest;
  if (next >= d) next -= d;
  SetCurrSeed(static_cast<CvWord>(next));
  return static_cast<CvWord>(next);
}

Knuth28RandGen::Knuth28RandGen(CvWord seed)
    : SecConModRandGen(1833324378, 271828183, 0, 2147483647, seed) {}

Knuth28RandGen::~Knuth28RandGen() = default;
