// Fuzzes RandGenToken::Initialize, the init-string reader of both snapshot
// kinds, with the whole input as the string (zero bytes included).
//
// Initialize returns 1 whatever the text. It reads the text before the first
// zero byte: when that starts with a number that fits a word (after white
// space, an optional '+'), the snapshot is that of a generator reset to this
// seed; otherwise it keeps its values. The snapshot's own init string is the
// seed in decimal and initialises a fresh snapshot to the same state.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "cvssl/randcong.h"
#include "cvssl/randgen.h"
#include "cvssl/randsec.h"

namespace {

std::string printed(const RandGenToken& token) {
  std::ostringstream out;
  out << token;
  return out.str();
}

// What Initialize must make of text: the seed, or nothing.
bool referenceSeed(const std::string& input, std::uint32_t& seed) {
  const std::string text = input.substr(0, input.find('\0'));
  fuzz::ReferenceReader ref(text, true);
  return ref.word(seed);
}

void check(RandGenToken& token, RandGenToken& fresh, const std::string& input,
           const std::string& before, bool secondOrder) {
  std::uint32_t seed = 0;
  const bool refOk = referenceSeed(input, seed);
  fuzz::expect(token.Initialize(input) == 1, "Initialize did not return 1");
  const std::string after = printed(token);
  if (!refOk) {
    fuzz::expect(after == before, "Initialize changed the snapshot on bad text", after);
    return;
  }
  const std::string reset = secondOrder ? fuzz::printForm({seed, 0, seed})
                                        : fuzz::printForm({seed, seed});
  fuzz::expect(after == reset, "Initialize did not reset to the seed", after);

  const std::string init = token.Implementation()->CreateInitString();
  fuzz::expect(init == std::to_string(seed), "init string is not the seed", init);
  fuzz::expect(fresh.Initialize(init) == 1, "Initialize of an init string");
  fuzz::expect(printed(fresh) == after, "init string does not rebuild the snapshot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    RandGenToken token(new CongRandGenToken(11, 22));
    RandGenToken fresh(new CongRandGenToken(7, 8));
    check(token, fresh, input, "(11,22)", false);
  }
  {
    SecConRandGen gen(1103515245u, 12345u, 2147483647u, 77u);
    gen.Number();
    RandGenToken token = gen.CreateToken();
    RandGenToken fresh(new SecConRandGenToken(7, 8, 9));
    check(token, fresh, input, printed(token), true);
  }
  {
    // A handle without a snapshot reports 0 and does nothing.
    RandGenToken empty(nullptr);
    fuzz::expect(empty.Initialize(input) == 0, "empty handle's Initialize");
  }
  return 0;
}
