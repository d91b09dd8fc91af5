/*
 * Checks that a random buffer is fully determined by one seed, and that the seed is the clock's
 * microseconds times the process id, cut to a word. The work is tested in stages: randomSeed on
 * fixed inputs, createRandomFromSeed against a Knuth28RandGen drawn by hand, and createRandom,
 * which reads the clock itself, by searching for the seed it must have used. Buffers are prefilled
 * with a value the fill cannot produce, so both missing and surplus writes show up.
 */
#include "cvssl/makerand.h"
#include "makerand_internal.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cvssl/randsecm.h"

namespace {

using cvssl_internal::createRandomFromSeed;
using cvssl_internal::randomSeed;

constexpr unsigned char kGuard = 0xFF;  // the one value createRandom never writes
constexpr int kGuardBytes = 16;

// The bytes a Knuth28RandGen with this seed gives through LimitedNumber(255).
std::vector<unsigned char> expectedBytes(CvWord seed, int count) {
  Knuth28RandGen gen(seed);
  std::vector<unsigned char> out;
  // LimitedNumber(255) stays below 255, so the cast to a byte loses nothing.
  for (int i = 0; i < count; ++i) out.push_back(static_cast<unsigned char>(gen.LimitedNumber(255)));
  return out;
}

TEST(CreateRandom, NonPositiveCountLeavesBufferUntouched) {
  for (int count : {0, -1, -4095}) {
    SCOPED_TRACE(count);
    std::vector<unsigned char> buf(32, 0xAB);
    EXPECT_FALSE(createRandom(buf.data(), count));
    EXPECT_FALSE(createRandomFromSeed(buf.data(), count, 1));
    EXPECT_EQ(buf, std::vector<unsigned char>(32, 0xAB));
  }
}

TEST(CreateRandom, WritesExactlyCountBytesNeverA255) {
  for (int count : {1, 2, 255, 4095}) {
    SCOPED_TRACE(count);
    std::vector<unsigned char> buf(static_cast<std::size_t>(count) + kGuardBytes, kGuard);
    ASSERT_TRUE(createRandom(buf.data(), count));
    const auto end = buf.begin() + count;
    // The prefill equals the one value that is never written, so a count of 0 proves both that
    // every byte was written and that none became 255. The tail keeping all its guards proves
    // nothing went past count.
    EXPECT_EQ(std::count(buf.begin(), end, kGuard), 0);
    EXPECT_EQ(std::count(end, buf.end(), kGuard), kGuardBytes);
  }
}

TEST(CreateRandom, SeedIsMicrosecondsTimesPidModuloWord) {
  struct Case {
    long usec, pid;
    CvWord seed;
  };
  // 999999 * 2147483647 is 999999 * 2^31 - 999999; the odd multiple of 2^31 leaves 2^31, giving
  // 2146483649. 123456 * 98765 = 12193131840 loses 2 * 2^32 and gives 3603197248.
  const Case cases[] = {
      {0, 4242, 0},
      {1, 1, 1},
      {999999, 4295, 28409},              // 4294995705 wraps
      {999999, 2147483647, 2146483649u},
      {123456, 98765, 3603197248u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(randomSeed(c.usec, c.pid), c.seed) << c.usec << " * " << c.pid;
  }
}

TEST(CreateRandom, SeedZeroFillsZeros) {
  // Prefilled with 255, so the zeros must have been written rather than left over.
  std::vector<unsigned char> buf(4095, kGuard);
  EXPECT_TRUE(createRandomFromSeed(buf.data(), 4095, 0));
  EXPECT_EQ(buf, std::vector<unsigned char>(4095, 0));
}

TEST(CreateRandom, BytesAreTheScaledKnuthSequence) {
  // Seed 1 gives 271828183, 1415004689, 2138967440, 46797097, 856999047,
  // ...; each scaled by 255 / 2147483647 and truncated.
  std::vector<unsigned char> buf(8);
  ASSERT_TRUE(createRandomFromSeed(buf.data(), 8, 1));
  // The scaling truncates: 46797097 comes to about 5.56 and gives 5, and 856999047 to about 101.76
  // and gives 101.
  EXPECT_EQ(buf, (std::vector<unsigned char>{32, 168, 253, 5, 101, 209, 111, 5}));
}

TEST(CreateRandom, HandMadeGeneratorReproducesTheBuffer) {
  // The fixed seeds lie around the modulus 2147483647 and the ends of the word range, with three
  // wrapped products from the seed table above. Seeds from the modulus up also need the reduction
  // done at construction.
  std::vector<CvWord> seeds = {0u, 1u, 2u, 28409u, 2147483646u, 2147483647u, 2147483648u,
                               2146483649u, 3603197248u, 4294967295u};
  // Fills the list to 300 with a repeatable spread of seeds, using word wraparound.
  for (CvWord s = 12345; seeds.size() < 300; s = s * 2654435761u + 97u) seeds.push_back(s);
  for (CvWord seed : seeds) {
    SCOPED_TRACE(seed);
    std::vector<unsigned char> buf(4095 + kGuardBytes, kGuard);
    ASSERT_TRUE(createRandomFromSeed(buf.data(), 4095, seed));
    const std::vector<unsigned char> written(buf.begin(), buf.begin() + 4095);
    EXPECT_EQ(written, expectedBytes(seed, 4095));
    EXPECT_EQ(std::count(buf.begin() + 4095, buf.end(), kGuard), kGuardBytes);
  }
}

// The clock half: the buffer is the one of some microsecond between two
// readings of the clock around the call, combined with this process's id.
TEST(CreateRandom, SeedComesFromTheClockAndThePid) {
  constexpr int kCount = 64;
  for (int attempt = 0; attempt < 5; ++attempt) {
    timeval before{};
    timeval after{};
    std::vector<unsigned char> buf(kCount);
    gettimeofday(&before, nullptr);
    ASSERT_TRUE(createRandom(buf.data(), kCount));
    gettimeofday(&after, nullptr);
    const long elapsed =
        (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_usec - before.tv_usec);
    // A negative span means the clock went backwards. The upper bound also limits the search below
    // to 100001 candidates.
    if (elapsed < 0 || elapsed > 100000) continue;  // the clock was set meanwhile
    bool found = false;
    // Both ends count, as the call may have read the same microsecond as either reading.
    for (long k = 0; k <= elapsed && !found; ++k) {
      // The microsecond field restarts each second: from 999990, k = 15 means 5.
      const long usec = (before.tv_usec + k) % 1000000L;
      std::vector<unsigned char> candidate(kCount);
      createRandomFromSeed(candidate.data(), kCount, randomSeed(usec, getpid()));
      found = candidate == buf;
    }
    EXPECT_TRUE(found);
    // The first attempt with a usable clock decides; the skip below is reached only when all five
    // were discarded.
    return;
  }
  GTEST_SKIP() << "the clock kept jumping";
}

}  // namespace
