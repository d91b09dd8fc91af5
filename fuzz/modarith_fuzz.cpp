// Fuzzes the modular arithmetic against exact 128-bit reference values.
//
// The input is cut into triples of 32-bit words (a, b, m), little-endian; a
// short tail is padded with zeros. A modulus of 0 stands for 2^32, so the
// remainder is the low word and the quotient the high word. Products of 2^63
// and more are reduced as the unsigned values they are.
//
// mod_invert: 0, 1 and m come back unchanged; otherwise, for m >= 2 the
// result is the x in 1 .. m - 1 with a * x = 1 (mod m) when gcd(a, m) = 1, and
// 0 when there is no inverse; every a modulo 1 gives 1 and modulo 0 gives 0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "cvssl/modarith.h"

namespace {

__extension__ typedef unsigned __int128 Wide;

std::string describe(const char* op, CvWord a, CvWord b, CvWord m) {
  return std::string(op) + "(" + std::to_string(a) + ", " + std::to_string(b) + ", " +
         std::to_string(m) + ")";
}

Wide divisorOf(CvWord m) { return m == 0 ? Wide{1} << 32 : Wide{m}; }

void expectResult(const mod_result& got, Wide exact, Wide divisor, const std::string& what) {
  fuzz::expect(got.value == static_cast<CvWord>(exact % divisor), "value", what);
  fuzz::expect(got.carry == static_cast<CvWord>(exact / divisor), "carry", what);
}

CvWord gcd(CvWord x, CvWord y) {
  while (y != 0) {
    const CvWord r = x % y;
    x = y;
    y = r;
  }
  return x;
}

void checkInvert(CvWord a, CvWord m) {
  const CvWord x = mod_invert(a, m);
  const std::string what = describe("mod_invert", a, 0, m);
  if (a == 0 || a == 1 || a == m) {
    fuzz::expect(x == a, "0, 1 and m come back unchanged", what);
  } else if (m == 0) {
    fuzz::expect(x == 0, "no inverse modulo 0", what);
  } else if (m == 1) {
    fuzz::expect(x == 1, "modulo 1 every a gives 1", what);
  } else if (gcd(a, m) != 1) {
    fuzz::expect(x == 0, "no inverse: 0", what);
  } else {
    fuzz::expect(x >= 1 && x < m, "inverse out of range", what + " = " + std::to_string(x));
    fuzz::expect(Wide{a} * x % m == 1, "a * x is not 1 mod m", what + " = " + std::to_string(x));
  }
}

void checkTriple(CvWord a, CvWord b, CvWord m) {
  const Wide d = divisorOf(m);
  const Wide sum = Wide{a} + b;
  const Wide product = Wide{a} * b;

  fuzz::expect(mod_add(a, b, m) == static_cast<CvWord>(sum % d), "mod_add",
               describe("mod_add", a, b, m));
  fuzz::expect(mod_mult(a, b, m) == static_cast<CvWord>(product % d), "mod_mult",
               describe("mod_mult", a, b, m));
  expectResult(mod_add_c(a, b, m), sum, d, describe("mod_add_c", a, b, m));
  expectResult(mod_mult_c(a, b, m), product, d, describe("mod_mult_c", a, b, m));

  const Wide word = Wide{1} << 32;
  expectResult(mod_add_c(a, b), sum, word, describe("mod_add_c/2", a, b, 0));
  expectResult(mod_mult_c(a, b), product, word, describe("mod_mult_c/2", a, b, 0));

  checkInvert(a, m);
  checkInvert(b, m);
}

CvWord wordAt(const std::uint8_t* p) {
  return static_cast<CvWord>(p[0]) | static_cast<CvWord>(p[1]) << 8 |
         static_cast<CvWord>(p[2]) << 16 | static_cast<CvWord>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kTriple = 12;
  std::size_t offset = 0;
  do {
    std::uint8_t bytes[kTriple] = {};
    const std::size_t n = size - offset < kTriple ? size - offset : kTriple;
    if (n > 0) std::memcpy(bytes, data + offset, n);
    checkTriple(wordAt(bytes), wordAt(bytes + 4), wordAt(bytes + 8));
    offset += kTriple;
  } while (offset < size);
  return 0;
}
