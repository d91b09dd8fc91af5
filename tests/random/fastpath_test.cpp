// SecConModRandGen::Number reduces without dividing, by a reciprocal of the
// modulus fixed at construction. These tests hold it to the exact answers of
// the % operator and of mod_mult / mod_add, edge operands included.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cvssl/modarith.h"
#include "cvssl/randsecm.h"
#include "wordreduce.h"

namespace {

using cvssl_internal::reciprocalOf;
using cvssl_internal::reduceByReciprocal;

// One past the largest CvWord and the largest divisor the reciprocal helpers accept, so it needs
// the 64-bit type.
constexpr std::uint64_t kWordRange = std::uint64_t{1} << 32;
constexpr CvWord kMax = 4294967295u;

TEST(ReciprocalReduction, MatchesRemainderAtTheEdges) {
  // A fixed seed gives every run the same operands, so a failure can be repeated.
  std::mt19937_64 rng(20030512);
  std::vector<std::uint64_t> divisors = {1, 2, 3, 7, 1000, 65535, 65536, 2147483647u,
                                         2147483648u, 4294967291u, kMax, kWordRange};
  for (int i = 0; i < 20; ++i) divisors.push_back(1 + rng() % kWordRange);
  for (const std::uint64_t d : divisors) {
    const std::uint64_t r = reciprocalOf(d);
    const std::uint64_t top = ~std::uint64_t{0};
    // The operands sit where the estimated quotient can be one too low. With d = 2^32 the
    // reciprocal is 2^32 - 1, so x = d gives an estimate of 0 and a rest of 2^32, and only the
    // final conditional subtraction brings it to 0.
    std::vector<std::uint64_t> xs = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d,
                                     top, top - 1, top - d, top / d * d, top / d * d - 1,
                                     std::uint64_t{kMax} * kMax, (std::uint64_t{1} << 63),
                                     (std::uint64_t{1} << 63) - 1};
    for (int i = 0; i < 2000; ++i) {
      xs.push_back(rng());
      // The multiplier goes up to 2^32, so the product wraps only when d is 2^32 as well. It is
      // then 0, still a valid operand.
      xs.push_back((rng() % (kWordRange + 1)) * d + rng() % 2);  // near multiples
    }
    for (const std::uint64_t x : xs) {
      ASSERT_EQ(reduceByReciprocal(x, d, r), x % d) << x << " mod " << d;
    }
  }
}

// One step by the mod_* functions, the way the generator is defined.
CvWord referenceStep(CvWord multLast, CvWord multCurr, CvWord increment, CvWord m,
                     CvWord older, CvWord current) {
  // A modulus of 0 needs no branch here, because the mod_* functions take it as 2^32 themselves.
  const CvWord a = mod_mult(multCurr, current, m);
  const CvWord b = mod_mult(multLast, older, m);
  return mod_add(mod_add(a, b, m), increment, m);
}

// Words biased toward the edges, where a reduction goes wrong first.
CvWord edgyWord(std::mt19937_64& rng, CvWord m) {
  // Offsets from m wrap as words: for m = 0, m - 1 is 4294967295. Cases 4 and 5 fall to the
  // default, so about a third of the words are unbiased.
  switch (rng() % 6) {
    case 0: return kMax - static_cast<CvWord>(rng() % 4);
    case 1: return static_cast<CvWord>(rng() % 4);
    case 2: return m - static_cast<CvWord>(rng() % 3);
    case 3: return m + static_cast<CvWord>(rng() % 3);
    default: return static_cast<CvWord>(rng());
  }
}

TEST(SecConModRandGenStep, MatchesModArithForEveryOperand) {
  std::mt19937_64 rng(271828183);
  std::vector<CvWord> moduli = {0, 1, 2, 3, 2147483647u, 2147483648u, kMax, 4294967291u};
  for (int i = 0; i < 40; ++i) moduli.push_back(static_cast<CvWord>(rng()));
  for (int i = 0; i < 10; ++i) moduli.push_back(1 + static_cast<CvWord>(rng() % 1000));
  for (const CvWord m : moduli) {
    SCOPED_TRACE(testing::Message() << "modulus " << m);
    for (int trial = 0; trial < 2000; ++trial) {
      const CvWord multLast = edgyWord(rng, m);
      const CvWord multCurr = edgyWord(rng, m);
      const CvWord increment = edgyWord(rng, m);
      // The seed 1 has no effect on the outcome, since both state words are overwritten below.
      SecConModRandGen gen(multLast, multCurr, increment, m, 1);
      // Any state a token or IntSeed can set, reduced or not.
      CvWord older = edgyWord(rng, m);
      CvWord current = edgyWord(rng, m);
      gen.SetLastSeed(older);
      gen.SetCurrSeed(current);
      // The first two steps still use a state word set by hand, possibly above the modulus. From
      // the third step on both words are the generator's own reduced outputs, so four steps cover
      // both situations.
      for (int step = 0; step < 4; ++step) {
        const CvWord expected = referenceStep(multLast, multCurr, increment, m, older, current);
        ASSERT_EQ(gen.Number(), expected)
            << multLast << " " << multCurr << " " << increment << " state " << older << " "
            << current;
        older = current;
        current = expected;
      }
    }
  }
}

TEST(SecConModRandGenStep, KnuthRunMatchesModArith) {
  Knuth28RandGen gen(123456789);
  // A new generator starts with a last value of 0. The seed is below the modulus, so CurrSeed is
  // the seed itself.
  CvWord older = 0;
  CvWord current = gen.CurrSeed();
  for (int i = 0; i < 100000; ++i) {
    const CvWord expected = referenceStep(1833324378u, 271828183u, 0, 2147483647u, older, current);
    ASSERT_EQ(gen.Number(), expected) << "step " << i;
    older = current;
    current = expected;
  }
}

}  // namespace
