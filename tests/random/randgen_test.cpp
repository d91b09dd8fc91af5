// The derived draws, Clone and the token handle of the abstract interface,
// exercised through small generators and snapshots that script or count
// what the base class does with them.
#include "cvssl/randgen.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns the scripted values in turn; MaxRandom is the base one unless set.
class ScriptedGen : public RandomGenerator {
 public:
  // Without a max, MaxRandom falls back to the base class. The list of values must not be empty if
  // Number is called, since the index is taken modulo its size.
  explicit ScriptedGen(std::vector<CvWord> values, std::optional<CvWord> max = {})
      : values_(std::move(values)), max_(max) {}
  // The new generator starts with a draw count of 0, so it replays the script from its first
  // value.
  RandomGenerator* ReCreate() const override { return new ScriptedGen(values_, max_); }
  RandGenToken CreateToken() const override { return RandGenToken(nullptr); }
  // Returning 0 refuses the token, which Clone answers with nullptr.
  int SetToken(const RandGenToken&) override { return 0; }
  void IntSeed(CvWord) override {}
  CvWord MaxRandom() const override {
    return max_ ? *max_ : RandomGenerator::MaxRandom();
  }
  // The script repeats once used up, while draws_ keeps growing, so draws() gives the number of
  // calls and not a position in the list.
  CvWord Number() override { return values_.at(draws_++ % values_.size()); }

  std::size_t draws() const { return draws_; }

 private:
  std::vector<CvWord> values_;
  std::optional<CvWord> max_;
  std::size_t draws_ = 0;
};

TEST(RandomGenerator, BaseAnswers) {
  ScriptedGen gen({1});
  EXPECT_FALSE(gen.bad());
  // The qualified name calls the base version directly, whatever the override would return.
  EXPECT_EQ(gen.RandomGenerator::MaxRandom(), 4294967295u);
}

// The expected fraction is the number divided by MaxRandom + 1, so it stays below 1 while the
// number is within range: 3 of a maximum of 3 gives 3 / 4 = 0.75. The divisors here are powers of
// two, so the results are exact and can be compared with EXPECT_EQ.
TEST(RandomGenerator, FloatNumberTakesWordsAsUnsigned) {
  struct Case {
    CvWord number;
    double expected;
  };
  const Case cases[] = {
      {0, 0.0},
      {2147483648u, 0.5},
      {4294967295u, 4294967295.0 / 4294967296.0},
  };
  for (const auto& c : cases) {
    ScriptedGen gen({c.number});
    EXPECT_EQ(gen.FloatNumber(), c.expected) << c.number;
  }
  ScriptedGen narrow({3}, 3);
  EXPECT_EQ(narrow.FloatNumber(), 0.75);
}

TEST(RandomGenerator, LimitedNumber) {
  struct Case {
    CvWord number;
    std::optional<CvWord> max;
    CvWord limit;
    CvWord expected;
  };
  // The expected values follow number * limit / (MaxRandom + 1) with the fraction dropped, so an
  // in-range number gives a result below a nonzero limit. For example, 271828183 * 255 /
  // 2147483647 is about 32.28 and gives 32. In the last case 10 * 4294967295 / 2 is 5 * 2^32 - 5,
  // whose low word is 4294967291.
  const Case cases[] = {
      {5, {}, 0, 0},
      {4294967295u, {}, 1, 0},
      {4294967295u, {}, 4294967295u, 4294967294u},
      // A quotient of 2^31 or more converts as unsigned.
      {2147483648u, {}, 4294967295u, 2147483647u},
      {2147483646u, 2147483646u, 255, 254},
      {0, 2147483646u, 255, 0},
      {271828183u, 2147483646u, 255, 32},
      // A generator that returns more than its MaxRandom: the quotient
      // passes 2^32 and the low word of its integer part comes back.
      {10, 1, 4294967295u, 4294967291u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " limit " << c.limit);
    ScriptedGen gen({c.number}, c.max);
    EXPECT_EQ(gen.LimitedNumber(c.limit), c.expected);
    // Limit 0 has only one possible answer but still uses up a number, so the place in the
    // sequence does not depend on the limits asked for.
    EXPECT_EQ(gen.draws(), 1u);
  }
}

TEST(RandomGenerator, LimitedNumberDrawsOncePerCall) {
  ScriptedGen gen({7, 4294967295u, 0, 2147483648u});
  std::vector<CvWord> got;
  for (int i = 0; i < 4; ++i) got.push_back(gen.LimitedNumber(10));
  // Scaled to 10, the four numbers give about 0.00000002, 9.99999999, 0 and exactly 5 before the
  // fraction is dropped.
  EXPECT_EQ(got, (std::vector<CvWord>{0, 9, 0, 5}));
  EXPECT_EQ(gen.draws(), 4u);
}

// Counts live instances so that a leak of Clone's copy shows.
class CountedGen : public RandomGenerator {
 public:
  // Selects the step at which copying goes wrong: kRefuse and kThrow act in SetToken, kThrowOnSave
  // already in CreateToken.
  enum class Restore { kOk, kRefuse, kThrow, kThrowOnSave };
  // ReCreate goes through this constructor, so the copies that Clone obtains are counted as well.
  explicit CountedGen(Restore restore) : restore_(restore) { ++live; }
  ~CountedGen() override { --live; }
  RandomGenerator* ReCreate() const override { return new CountedGen(restore_); }
  RandGenToken CreateToken() const override {
    if (restore_ == Restore::kThrowOnSave) throw std::runtime_error("save");
    return RandGenToken(nullptr);
  }
  int SetToken(const RandGenToken&) override {
    if (restore_ == Restore::kThrow) throw std::runtime_error("restore");
    return restore_ == Restore::kOk ? 1 : 0;
  }
  void IntSeed(CvWord) override {}
  CvWord Number() override { return 0; }

  // Shared by all tests of the process. They compare it with absolute numbers, so each test must
  // leave it at 0 for the next one.
  static int live;

 private:
  Restore restore_;
};
int CountedGen::live = 0;

TEST(RandomGenerator, CloneReturnsTheRestoredCopy) {
  CountedGen source(CountedGen::Restore::kOk);
  RandomGenerator* copy = source.Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &source);
  EXPECT_EQ(CountedGen::live, 2);
  // The caller owns what Clone returns.
  delete copy;
  EXPECT_EQ(CountedGen::live, 1);
}

TEST(RandomGenerator, CloneDeletesCopyWhenRestoreFails) {
  CountedGen refusing(CountedGen::Restore::kRefuse);
  EXPECT_EQ(refusing.Clone(), nullptr);
  // Only the source is left. The later counts rise to 2 and 3 because the earlier sources stay
  // alive until the test ends, not because copies remain.
  EXPECT_EQ(CountedGen::live, 1);

  CountedGen throwing(CountedGen::Restore::kThrow);
  EXPECT_THROW(throwing.Clone(), std::runtime_error);
  EXPECT_EQ(CountedGen::live, 2);

  CountedGen throwingOnSave(CountedGen::Restore::kThrowOnSave);
  EXPECT_THROW(throwingOnSave.Clone(), std::runtime_error);
  EXPECT_EQ(CountedGen::live, 3);
}

// Records what reaches it, and counts deletions.
class RecordingImpl : public RandGenTokenImpl {
 public:
  // The counter is shared with every clone and written by the destructor, so it must outlive them
  // all.
  explicit RecordingImpl(int* deletions) : deletions_(deletions) {}
  ~RecordingImpl() override { ++*deletions_; }
  RandGenTokenImpl* Clone() const override { return new RecordingImpl(deletions_); }
  std::string CreateInitString() const override { return "init"; }
  int Initialize(std::istream& in) override {
    std::ostringstream all;
    // Takes everything up to the end, blanks included. With empty input this insertion sets
    // failbit on the local stream, but str() still gives the empty text.
    all << in.rdbuf();
    initText = all.str();
    // Differs from the 0 an empty handle returns, so a test that sees 7 knows the result came from
    // the snapshot.
    return 7;
  }
  void Print(std::ostream& out) const override { out << "printed"; }
  // Stops at the first white space after a word, which is why "word rest" yields only "word".
  void Read(std::istream& in) override { in >> readText; }

  std::string initText;
  std::string readText;

 private:
  int* deletions_;
};

TEST(RandGenToken, OwnsItsSnapshotAndDeletesItOnce) {
  int deletions = 0;
  {
    auto* impl = new RecordingImpl(&deletions);
    RandGenToken token(impl);
    EXPECT_EQ(token.Implementation(), impl);
    EXPECT_EQ(token.Implementation(), impl);  // asking does not give it away
    EXPECT_EQ(deletions, 0);
  }
  // The inner block has ended the token's life by now, so impl is dangling and only the counter
  // may be looked at.
  EXPECT_EQ(deletions, 1);
}

TEST(RandGenToken, MovePassesOwnership) {
  int deletions = 0;
  {
    auto* first = new RecordingImpl(&deletions);
    RandGenToken a(first);
    RandGenToken b(std::move(a));
    EXPECT_EQ(a.Implementation(), nullptr);
    EXPECT_EQ(b.Implementation(), first);

    RandGenToken c(new RecordingImpl(&deletions));
    c = std::move(b);  // c's own snapshot goes now
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(c.Implementation(), first);
  }
  // One deletion for the snapshot c held at first and one for the snapshot that passed through a,
  // b and c.
  EXPECT_EQ(deletions, 2);
}

TEST(RandGenToken, ForwardsToTheSnapshot) {
  int deletions = 0;
  auto* impl = new RecordingImpl(&deletions);
  RandGenToken token(impl);

  std::ostringstream out;
  // Comparing addresses shows that the operator returns the very stream it was given, so calls can
  // be chained.
  EXPECT_EQ(&(out << token), &out);
  EXPECT_EQ(out.str(), "printed");

  std::istringstream in("word rest");
  EXPECT_EQ(&(in >> token), &in);
  EXPECT_EQ(impl->readText, "word");

  EXPECT_EQ(token.Initialize("  12 34"), 7);
  // The leading blanks arrive too: the handle leaves skipping them to the snapshot.
  EXPECT_EQ(impl->initText, "  12 34");
}

TEST(RandGenToken, InitStringEndsAtFirstNul) {
  int deletions = 0;
  auto* impl = new RecordingImpl(&deletions);
  RandGenToken token(impl);
  // The explicit length of 6 keeps the NUL and the text after it in the string. Built from the
  // literal alone, the string would already end at "12".
  EXPECT_EQ(token.Initialize(std::string("12\0 34", 6)), 7);
  EXPECT_EQ(impl->initText, "12");
}

// Without a snapshot the stream operators report failure through the stream's state, while
// Initialize returns 0.
TEST(RandGenToken, EmptyHandleFailsTheStreams) {
  RandGenToken empty(nullptr);
  std::ostringstream out;
  out << empty;
  EXPECT_TRUE(out.fail());
  EXPECT_EQ(out.str(), "");
  std::istringstream in("(1,2)");
  in >> empty;
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(empty.Initialize("5"), 0);
}

}  // namespace
