// The concrete generators: known sequences, seed handling, modulus 0, and
// one parameterised suite for what every generator kind shares (clone,
// print/read/restore, init string, ReCreate).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cvssl/randcong.h"
#include "cvssl/randsec.h"
#include "cvssl/randsecm.h"

namespace {

constexpr CvWord kMax = 4294967295u;

// Advances gen itself, so a second call continues where the first stopped; tests rely on this to
// compare consecutive stretches.
std::vector<CvWord> draw(RandomGenerator& gen, int count) {
  std::vector<CvWord> out;
  for (int i = 0; i < count; ++i) out.push_back(gen.Number());
  return out;
}

// The text form also shows the state: a second-order token prints as seed, last value, current
// value.
std::string printed(const RandGenToken& token) {
  std::ostringstream out;
  out << token;
  return out.str();
}

// A first-order generator (x' = 1664525 x + 1013904223 mod 2^32) to run
// the congruential base and its CongRandGenToken.
class TestLcg : public CongruentialRandGen {
 public:
  explicit TestLcg(CvWord seed) : CongruentialRandGen(seed) {}
  // Starts over from the seed, not from the current value. The caller owns the result.
  RandomGenerator* ReCreate() const override { return new TestLcg(Seed()); }
  CvWord Number() override {
    // The word's own wraparound is the reduction modulo 2^32. The result has to be stored as the
    // current seed, because the next draw and the token are made from it.
    SetCurrSeed(1664525u * CurrSeed() + 1013904223u);
    return CurrSeed();
  }
};

// X(n) = (271828183 X(n-1) - 314159269 X(n-2)) mod (2^31 - 1), X(0) = 1,
// X(-1) = 0, evaluated independently with exact integers.
const std::vector<CvWord> kKnuthFromSeedOne = {271828183u, 1415004689u, 2138967440u,
                                               46797097u, 856999047u};

TEST(Knuth28RandGen, SequenceFromSeedOne) {
  Knuth28RandGen gen(1);
  EXPECT_EQ(draw(gen, 5), kKnuthFromSeedOne);
}

TEST(Knuth28RandGen, SeedIsReducedAtConstruction) {
  // 2147483648 is one more than the modulus, so the constructor stores 1.
  Knuth28RandGen gen(2147483648u);
  EXPECT_EQ(gen.Seed(), 1u);
  EXPECT_EQ(draw(gen, 5), kKnuthFromSeedOne);

  // These are 0, 1 and 2 times the modulus, and all reduce to 0. With no increment, a state of two
  // zeros can only produce zeros.
  for (CvWord seed : {0u, 2147483647u, 4294967294u}) {
    SCOPED_TRACE(seed);
    Knuth28RandGen zero(seed);
    EXPECT_EQ(zero.Seed(), 0u);
    EXPECT_EQ(draw(zero, 100), std::vector<CvWord>(100, 0));
  }
}

TEST(Knuth28RandGen, IntSeedKeepsTheSeedUnreduced) {
  Knuth28RandGen gen(77);
  // Moves the state off its start, so the check below fails unless IntSeed resets the last value
  // as well as the current one.
  gen.Number();
  gen.IntSeed(2147483648u);
  EXPECT_EQ(gen.Seed(), 2147483648u);
  // The stored seed is congruent to 1, so the first draw already reduces it away and the sequence
  // equals that of seed 1. Only Seed and the init string show the difference.
  EXPECT_EQ(draw(gen, 5), kKnuthFromSeedOne);
  EXPECT_EQ(gen.CreateToken().Implementation()->CreateInitString(), "2147483648");
}

TEST(Knuth28RandGen, ParametersAndRange) {
  Knuth28RandGen gen(1);
  // 1833324378 is 2147483647 - 314159269: the recurrence's subtraction is carried out as the
  // addition of a congruent non-negative multiplier.
  EXPECT_EQ(gen.MultLast(), 1833324378u);
  EXPECT_EQ(gen.MultCurr(), 271828183u);
  EXPECT_EQ(gen.Increment(), 0u);
  EXPECT_EQ(gen.Modulus(), 2147483647u);
  EXPECT_EQ(gen.MaxRandom(), 2147483646u);
}

TEST(Knuth28RandGen, CopiesAreSecConModRandGens) {
  Knuth28RandGen gen(1);
  gen.Number();
  std::unique_ptr<RandomGenerator> copies[] = {std::unique_ptr<RandomGenerator>(gen.ReCreate()),
                                               std::unique_ptr<RandomGenerator>(gen.Clone())};
  for (const auto& owned : copies) {
    RandomGenerator* copy = owned.get();
    // Both ways of copying yield the base class, which is enough because the four parameters
    // define the recurrence. Code that looks for a Knuth28RandGen by dynamic_cast will not find
    // one in a copy.
    EXPECT_EQ(dynamic_cast<Knuth28RandGen*>(copy), nullptr);
    auto* mod = dynamic_cast<SecConModRandGen*>(copy);
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->MultLast(), 1833324378u);
    EXPECT_EQ(mod->MultCurr(), 271828183u);
    EXPECT_EQ(mod->Increment(), 0u);
    EXPECT_EQ(mod->Modulus(), 2147483647u);
  }
}

TEST(SecConRandGen, Sequences) {
  SecConRandGen gen(2, 3, 1, 5);
  // The last value starts at 0: 2*0 + 3*5 + 1 = 16, then 2*5 + 3*16 + 1 = 59. The next pair
  // follows as 2*16 + 3*59 + 1 = 210 and 2*59 + 3*210 + 1 = 749.
  EXPECT_EQ(draw(gen, 2), (std::vector<CvWord>{16, 59}));
  EXPECT_EQ(printed(gen.CreateToken()), "(5,16,59)");
  EXPECT_EQ(draw(gen, 2), (std::vector<CvWord>{210, 749}));

  SecConRandGen wrapping(1, kMax, 0, 1);
  // kMax acts as -1 modulo 2^32: the draws are -1, then 1 + 1 = 2, then -1 - 2 = -3, which is
  // 4294967293.
  EXPECT_EQ(draw(wrapping, 3), (std::vector<CvWord>{kMax, 2, 4294967293u}));
  EXPECT_EQ(wrapping.MaxRandom(), kMax);
}

TEST(SecConRandGen, CloneAfterTwoDraws) {
  SecConRandGen gen(2, 3, 1, 5);
  draw(gen, 2);
  std::unique_ptr<RandomGenerator> clone(gen.Clone());
  ASSERT_NE(clone, nullptr);
  // The clone is drawn first and the original still gives the same two numbers, so the two share
  // no state.
  EXPECT_EQ(draw(*clone, 2), (std::vector<CvWord>{210, 749}));
  EXPECT_EQ(draw(gen, 2), (std::vector<CvWord>{210, 749}));
}

TEST(SecConRandGen, RestoreFromInitStringAndPrintForm) {
  // Seed 99 and three draws put the generator somewhere unrelated, so the results below can only
  // come from the tokens. The multipliers and increment stay the generator's own; a token carries
  // just the three state values.
  SecConRandGen gen(2, 3, 1, 99);
  draw(gen, 3);

  RandGenToken fromInit(new SecConRandGenToken(0, 0, 0));
  // An init string holds only the seed: the last value becomes 0 and the current value becomes the
  // seed, the state of a fresh generator.
  EXPECT_EQ(fromInit.Initialize("5"), 1);
  EXPECT_EQ(printed(fromInit), "(5,0,5)");
  EXPECT_EQ(gen.SetToken(fromInit), 1);
  EXPECT_EQ(gen.Number(), 16u);

  RandGenToken fromText(new SecConRandGenToken(0, 0, 0));
  std::istringstream in("(5,16,59)");
  in >> fromText;
  ASSERT_FALSE(in.fail());
  EXPECT_EQ(gen.SetToken(fromText), 1);
  EXPECT_EQ(gen.Seed(), 5u);
  EXPECT_EQ(gen.LastSeed(), 16u);
  EXPECT_EQ(gen.CurrSeed(), 59u);
  EXPECT_EQ(gen.Number(), 210u);
}

TEST(SecConRandGen, SetSeedDoesNotRestartButIntSeedDoes) {
  SecConRandGen gen(2, 3, 1, 5);
  draw(gen, 2);  // 16, 59
  // SetSeed changes only the remembered seed; the last and current values stay at 16 and 59, hence
  // 210.
  gen.SetSeed(5);
  EXPECT_EQ(gen.Number(), 210u);
  gen.IntSeed(5);
  EXPECT_EQ(gen.LastSeed(), 0u);
  EXPECT_EQ(gen.CurrSeed(), 5u);
  EXPECT_EQ(gen.Number(), 16u);

  // Setting the two values by hand leaves the seed at 5. The draw gives 48, and Reset then goes
  // back to the start of seed 5.
  gen.SetCurrSeed(5);
  gen.SetLastSeed(16);
  EXPECT_EQ(gen.Number(), 2u * 16 + 3u * 5 + 1);
  gen.Reset();
  EXPECT_EQ(draw(gen, 2), (std::vector<CvWord>{16, 59}));
}

TEST(SecConModRandGen, ModulusOneGivesZeros) {
  SecConModRandGen gen(7, 11, 13, 1, 12345);
  EXPECT_EQ(gen.MaxRandom(), 0u);
  // Everything is 0 modulo 1, the seed 12345 included.
  EXPECT_EQ(gen.Seed(), 0u);
  EXPECT_EQ(draw(gen, 50), std::vector<CvWord>(50, 0));
}

// A modulus of 0 stands for 2^32: nothing is reduced, and the generator
// runs exactly as SecConRandGen with the same parameters.
TEST(SecConModRandGen, ModulusZeroIsTheWordRange) {
  struct Params {
    CvWord multLast, multCurr, increment, seed;
  };
  // The third case has every operand equal to -1 modulo 2^32 and runs 0, 0, 4294967295.
  const Params cases[] = {{2, 3, 1, 5}, {1, kMax, 0, 1}, {kMax, kMax, kMax, kMax}, {1833324378u, 271828183u, 0, 2147483648u}};
  for (const auto& p : cases) {
    SCOPED_TRACE(p.seed);
    SecConModRandGen mod(p.multLast, p.multCurr, p.increment, 0, p.seed);
    SecConRandGen plain(p.multLast, p.multCurr, p.increment, p.seed);
    EXPECT_EQ(mod.Modulus(), 0u);
    EXPECT_EQ(mod.MaxRandom(), kMax);
    // The seed must come through whole, as there is no nonzero modulus to reduce it by, and bad()
    // must not report the zero as an error.
    EXPECT_EQ(mod.Seed(), p.seed);
    EXPECT_FALSE(mod.bad());
    EXPECT_EQ(draw(mod, 1000), draw(plain, 1000));
  }
}

// Products of 2^63 and more reduce to the true residue of the unsigned
// product: (2^32-1)^2 mod 1000 = 25.
TEST(SecConModRandGen, LargeProductsGiveTheTrueResidue) {
  SecConModRandGen gen(kMax, kMax, 0, 1000, 1);
  // Passed to the constructor, this seed would be reduced to 295 and the product would no longer
  // be near 2^64.
  gen.IntSeed(kMax);  // stored unreduced
  EXPECT_EQ(gen.Number(), 25u);
  // Now older = 2^32-1, current = 25: 25 (2^32-1) + 25 = 25 * 2^32 mod 1000.
  EXPECT_EQ(gen.Number(), (25ull << 32) % 1000);
}

TEST(SetToken, RejectsEmptyAndForeignTokens) {
  SecConRandGen sec(2, 3, 1, 5);
  // Each generator is advanced once before the rejected tokens, so a SetToken that failed but
  // still reset the state would be noticed below.
  sec.Number();
  Knuth28RandGen knuth(1);
  knuth.Number();
  TestLcg lcg(9);
  lcg.Number();

  // A token without an implementation must be refused, like one of another order.
  RandGenToken empty(nullptr);
  RandGenToken cong(new CongRandGenToken(1, 2));
  RandGenToken second(new SecConRandGenToken(1, 2, 3));

  EXPECT_EQ(sec.SetToken(empty), 0);
  EXPECT_EQ(sec.SetToken(cong), 0);
  EXPECT_EQ(knuth.SetToken(cong), 0);
  EXPECT_EQ(lcg.SetToken(empty), 0);
  EXPECT_EQ(lcg.SetToken(second), 0);

  // Nothing moved: each continues where it stood.
  EXPECT_EQ(sec.Number(), 59u);
  EXPECT_EQ(knuth.Number(), kKnuthFromSeedOne[1]);
  EXPECT_EQ(lcg.Seed(), 9u);
  EXPECT_EQ(lcg.CurrSeed(), 1664525u * 9 + 1013904223u);
}

TEST(CongruentialRandGen, TokenCarriesSeedAndCurrentValue) {
  TestLcg gen(12345);
  gen.Number();
  const RandGenToken token = gen.CreateToken();
  // The cast pins the token's kind: two printed fields, with no last value as in the second-order
  // tokens.
  ASSERT_NE(dynamic_cast<CongRandGenToken*>(token.Implementation()), nullptr);
  EXPECT_EQ(printed(token), "(12345," + std::to_string(gen.CurrSeed()) + ")");
}

// ---- What every generator kind shares. ----

struct GeneratorKind {
  const char* name;
  // Each call builds a new generator in the same starting state, so tests can make two of a kind
  // and move them apart.
  std::function<std::unique_ptr<RandomGenerator>()> make;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in failure messages
// instead of the object's raw bytes.
void PrintTo(const GeneratorKind& kind, std::ostream* out) { *out << kind.name; }

class EveryGenerator : public testing::TestWithParam<GeneratorKind> {};

TEST_P(EveryGenerator, CloneContinuesTheSequence) {
  // With 0 draws the last value is still the initial one, with 1 it is the seed, and from 2 on
  // both values are outputs.
  for (int drawn : {0, 1, 2, 17}) {
    SCOPED_TRACE(drawn);
    auto gen = GetParam().make();
    draw(*gen, drawn);
    std::unique_ptr<RandomGenerator> clone(gen->Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->MaxRandom(), gen->MaxRandom());
    EXPECT_EQ(draw(*clone, 50), draw(*gen, 50));
  }
}

TEST_P(EveryGenerator, PrintedTokenReadBackContinuesTheSequence) {
  auto gen = GetParam().make();
  draw(*gen, 5);
  std::stringstream text;
  text << gen->CreateToken();

  // Another generator of the same kind, moved elsewhere, takes the state
  // through a token of its own kind that reads the text.
  auto other = GetParam().make();
  other->IntSeed(424242);
  draw(*other, 3);
  // Taking the token from the other generator gives the right concrete type without naming it, so
  // this test works for every kind.
  RandGenToken restored = other->CreateToken();
  text >> restored;
  ASSERT_FALSE(text.fail()) << text.str();
  // str() returns the whole buffer even after extraction, so this compares against the text as
  // first written.
  EXPECT_EQ(printed(restored), text.str());
  EXPECT_EQ(other->SetToken(restored), 1);
  EXPECT_EQ(draw(*other, 50), draw(*gen, 50));
}

TEST_P(EveryGenerator, InitStringRestartsFromTheSeed) {
  auto gen = GetParam().make();
  draw(*gen, 7);
  RandGenToken token = gen->CreateToken();
  const std::string init = token.Implementation()->CreateInitString();
  // The token was taken after 7 draws; initialising it from its own init string must discard that
  // progress and keep the seed.
  EXPECT_EQ(token.Initialize(init), 1);
  EXPECT_EQ(gen->SetToken(token), 1);
  const std::vector<CvWord> restarted = draw(*gen, 20);

  // Reset and ReCreate must both lead to the same start as the initialised token.
  gen->Reset();
  EXPECT_EQ(draw(*gen, 20), restarted);
  std::unique_ptr<RandomGenerator> fresh(gen->ReCreate());
  EXPECT_EQ(draw(*fresh, 20), restarted);
}

TEST_P(EveryGenerator, NumbersStayWithinMaxRandom) {
  auto gen = GetParam().make();
  const CvWord max = gen->MaxRandom();
  for (int i = 0; i < 10000; ++i) ASSERT_LE(gen->Number(), max);
  for (int i = 0; i < 1000; ++i) {
    const double f = gen->FloatNumber();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    // The limit itself is excluded: LimitedNumber(255) gives at most 254.
    ASSERT_LT(gen->LimitedNumber(255), 255u);
  }
}

// The kinds include seeds above the modulus and a multiplier and increment above it, so reduction
// is exercised through the shared tests too. The last argument turns each name into the test's
// suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryGenerator,
    testing::Values(
        GeneratorKind{"Lcg", [] { return std::make_unique<TestLcg>(12345); }},
        GeneratorKind{"SecCon", [] { return std::make_unique<SecConRandGen>(2, 3, 1, 5); }},
        GeneratorKind{"SecConWrapping",
                      [] { return std::make_unique<SecConRandGen>(1, kMax, 0, 1); }},
        GeneratorKind{"SecConMod",
                      [] { return std::make_unique<SecConModRandGen>(40014u, 4000000001u, 4294967000u, 2147483563u, 4000000000u); }},
        GeneratorKind{"SecConModZero",
                      [] { return std::make_unique<SecConModRandGen>(2, 3, 1, 0, 5); }},
        GeneratorKind{"Knuth28", [] { return std::make_unique<Knuth28RandGen>(1); }},
        GeneratorKind{"Knuth28BigSeed",
                      [] { return std::make_unique<Knuth28RandGen>(4000000000u); }}),
    [](const testing::TestParamInfo<GeneratorKind>& kind) { return std::string(kind.param.name); });

}  // namespace
