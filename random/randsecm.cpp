#include "cvssl/randsecm.h"

#include "wordreduce.h"

using cvssl_internal::SecondOrderStep;

SecConModRandGen::SecConModRandGen(CvWord multLast, CvWord multCurr,
                                   CvWord increment, CvWord modulus,
                                   CvWord seed)
    : SecConRandGen(multLast, multCurr, increment, seed), modulus_(modulus) {
  const SecondOrderStep step =
      SecondOrderStep::forModulus(multLast, multCurr, increment, modulus);
  divisor_ = step.divisor;
  reciprocal_ = step.reciprocal;
  reducedIncrement_ = step.reducedIncrement;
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
  // that is (a + b + Increment) mod m, computed by SecondOrderStep without
  // a division, with the reciprocal fixed at construction. The results are
  // those of mod_mult and mod_add for every operand, including a modulus of
  // 0 (divisor 2^32).
  //
  // The older value is stored first, apart from the new current value: as
  // two word stores the next call's loads read them back without delay,
  // where one merged wide store stalled store-to-load forwarding.
  const CvWord older = LastSeed();
  const CvWord current = CurrSeed();
  SetLastSeed(current);
  const SecondOrderStep step{MultLast(), MultCurr(), reducedIncrement_, divisor_, reciprocal_};
  const auto next = static_cast<CvWord>(step.next(older, current));
  SetCurrSeed(next);
  return next;
}

Knuth28RandGen::Knuth28RandGen(CvWord seed)
    : SecConModRandGen(1833324378, 271828183, 0, 2147483647, seed) {}

Knuth28RandGen::~Knuth28RandGen() = default;
