#include "cvssl/modarith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace {

constexpr CvWord kMax = 4294967295u;

struct ThreeArgCase {
  CvWord a, b, m;
  CvWord value, carry;
};

// Sums: exact 33-bit intermediate, modulus 1 (quotient needs 33 bits), and
// modulus 0 taken as 2^32 (value = low word, carry = high word).
TEST(ModArith, AddWithModulus) {
  const ThreeArgCase cases[] = {
      {4294967295u, 4294967295u, 4294967291u, 8, 2},
      {10, 20, 7, 2, 4},
      {kMax, kMax, 1, 0, 4294967294u},
      {0, 0, 5, 0, 0},
      {kMax, 1, 0, 0, 1},
      {kMax, kMax, 0, 4294967294u, 1},
      {1, 2, 0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b << " mod " << c.m);
    EXPECT_EQ(mod_add(c.a, c.b, c.m), c.value);
    const mod_result r = mod_add_c(c.a, c.b, c.m);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.carry, c.carry);
  }
}

// Products, including those of 2^63 and more, which give the true residue
// and quotient of the unsigned product.
TEST(ModArith, MultWithModulus) {
  const ThreeArgCase cases[] = {
      {2147483646u, 2147483646u, 2147483647u, 1, 2147483645u},
      {271828183u, 1, 2147483647u, 271828183u, 0},
      {100000, 100000, 7, 4, 1428571428u},
      // (2^32-1)^2 = 18446744065119617025: residue 25 mod 1000, quotient
      // 18446744065119617, whose low word is 1262720385.
      {kMax, kMax, 1000, 25, 1262720385u},
      {kMax, kMax, kMax, 0, kMax},
      {kMax, kMax, 1, 0, 1},  // quotient = product, low word 1
      {65536, 65536, 0, 0, 1},
      {kMax, kMax, 0, 1, 4294967294u},
      {3, 5, 0, 15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " mod " << c.m);
    EXPECT_EQ(mod_mult(c.a, c.b, c.m), c.value);
    const mod_result r = mod_mult_c(c.a, c.b, c.m);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.carry, c.carry);
  }
}

TEST(ModArith, SplitWithoutModulus) {
  struct Case {
    CvWord a, b;
    mod_result sum, product;
  };
  const Case cases[] = {
      {kMax, 1, {0, 1}, {kMax, 0}},
      {1, 2, {3, 0}, {2, 0}},
      {kMax, kMax, {4294967294u, 1}, {1, 4294967294u}},
      {65536, 65536, {131072, 0}, {0, 1}},
      {0, 0, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    const mod_result s = mod_add_c(c.a, c.b);
    EXPECT_EQ(s.value, c.sum.value);
    EXPECT_EQ(s.carry, c.sum.carry);
    const mod_result p = mod_mult_c(c.a, c.b);
    EXPECT_EQ(p.value, c.product.value);
    EXPECT_EQ(p.carry, c.product.carry);
  }
}

TEST(ModArith, InvertTable) {
  struct Case {
    CvWord a, m, inverse;
  };
  const Case cases[] = {
      {3, 7, 5},
      {10, 7, 5},  // a above m: inverse of 10 mod 7 = 3
      {2, 4294967291u, 2147483646u},
      {2, 4, 0},  // no inverse
      {0, 7, 0},  // 0, 1 and m come back unchanged
      {1, 7, 1},
      {7, 7, 7},
      {5, 0, 0},  // modulus 0: no inverse, no division by zero
      {0, 0, 0},
      {1, 0, 1},
      {2, 1, 1},
      {kMax, 1, 1},
      {kMax, 4294967291u, 1073741823u},
      {4294967294u, kMax, 4294967294u},
      {4294967290u, kMax, 0},  // both divisible by 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " mod " << c.m);
    EXPECT_EQ(mod_invert(c.a, c.m), c.inverse);
  }
}

// Every a below every small modulus: an inverse exists exactly when a and m
// are coprime, and then it is the unique x in 1 .. m-1 with a*x = 1 (mod m).
TEST(ModArith, InvertAgreesWithDefinitionForSmallModuli) {
  for (CvWord m = 2; m <= 200; ++m) {
    for (CvWord a = 2; a < m; ++a) {
      const CvWord x = mod_invert(a, m);
      if (std::gcd(a, m) != 1) {
        EXPECT_EQ(x, 0u) << a << " mod " << m;
      } else {
        EXPECT_GE(x, 1u) << a << " mod " << m;
        EXPECT_LT(x, m) << a << " mod " << m;
        EXPECT_EQ(std::uint64_t{a} * x % m, 1u) << a << " mod " << m;
      }
    }
  }
}

}  // namespace
