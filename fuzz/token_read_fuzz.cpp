// Fuzzes the print-form readers of both snapshot kinds through operator>>.
//
// Every input is read into a CongRandGenToken and a SecConRandGenToken, once
// with the stream's usual white-space skipping and once without. The outcome
// must match a reference reader: on success the snapshot holds the numbers
// and the stream stands right after the last separator; on failure the
// stream is failed and the snapshot keeps its earlier values. A snapshot
// that was read prints the canonical form, which reads back to the same
// values, and a generator given the snapshot hands out an equal one.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "cvssl/randcong.h"
#include "cvssl/randgen.h"
#include "cvssl/randsec.h"

namespace {

// The smallest concrete first-order generator: it lets the base class's
// CreateToken and SetToken run on a CongRandGenToken.
class PlainCongGen : public CongruentialRandGen {
 public:
  using CongruentialRandGen::CongruentialRandGen;
  RandomGenerator* ReCreate() const override { return new PlainCongGen(Seed()); }
  CvWord Number() override {
    SetCurrSeed(CurrSeed() * 69069u + 1u);
    return CurrSeed();
  }
};

std::string printed(const RandGenToken& token) {
  std::ostringstream out;
  out << token;
  fuzz::expect(static_cast<bool>(out), "Print failed the stream");
  return out.str();
}

// Reads text into token through operator>>; returns whether the stream is
// still good, and where it stands then.
bool readInto(RandGenToken& token, const std::string& text, bool skipSpace,
              std::streamoff& consumed) {
  std::istringstream in(text);
  if (!skipSpace) in.unsetf(std::ios_base::skipws);
  in >> token;
  if (in.fail()) return false;
  consumed = in.tellg();
  return true;
}

void fuzzCong(const std::string& text, bool skipSpace) {
  PlainCongGen gen(11);
  gen.SetCurrSeed(22);
  RandGenToken token = gen.CreateToken();
  const auto* impl = dynamic_cast<const CongRandGenToken*>(token.Implementation());
  fuzz::expect(impl != nullptr, "CreateToken gave no CongRandGenToken");

  fuzz::ReferenceReader ref(text, skipSpace);
  std::uint32_t seed = 0;
  std::uint32_t curr = 0;
  const bool refOk = ref.separator() && ref.word(seed) && ref.separator() &&
                     ref.word(curr) && ref.separator();

  std::streamoff consumed = 0;
  const bool ok = readInto(token, text, skipSpace, consumed);
  fuzz::expect(ok == refOk, "Cong read outcome differs from the reference",
               ok ? "library read it" : "library refused it");
  if (!ok) {
    fuzz::expect(impl->Seed() == 11 && impl->CurrSeed() == 22,
                 "failed Cong read changed the snapshot");
    return;
  }
  fuzz::expect(impl->Seed() == seed && impl->CurrSeed() == curr, "Cong values differ");
  fuzz::expect(consumed == static_cast<std::streamoff>(ref.position()),
               "Cong read stopped elsewhere");

  const std::string form = printed(token);
  fuzz::expect(form == fuzz::printForm({seed, curr}), "Cong print form", form);

  RandGenToken again(new CongRandGenToken(1, 2));
  std::streamoff againConsumed = 0;
  fuzz::expect(readInto(again, form, true, againConsumed), "Cong print form does not read back", form);
  fuzz::expect(printed(again) == form, "Cong print form reads back to other values", form);

  PlainCongGen other(5);
  fuzz::expect(other.SetToken(token) == 1, "Cong SetToken refused its own kind");
  fuzz::expect(printed(other.CreateToken()) == form, "Cong SetToken lost values");
  SecConRandGen second(1, 2, 3, 4);
  fuzz::expect(second.SetToken(token) == 0, "second-order generator took a Cong snapshot");
}

void fuzzSec(const std::string& text, bool skipSpace) {
  SecConRandGen gen(1103515245u, 12345u, 2147483647u, 77u);
  gen.Number();
  gen.Number();
  RandGenToken token = gen.CreateToken();
  const auto* impl = dynamic_cast<const SecConRandGenToken*>(token.Implementation());
  fuzz::expect(impl != nullptr, "CreateToken gave no SecConRandGenToken");
  const std::string before = printed(token);

  fuzz::ReferenceReader ref(text, skipSpace);
  std::uint32_t seed = 0;
  std::uint32_t last = 0;
  std::uint32_t curr = 0;
  const bool refOk = ref.separator() && ref.word(seed) && ref.separator() &&
                     ref.word(last) && ref.separator() && ref.word(curr) &&
                     ref.separator();

  std::streamoff consumed = 0;
  const bool ok = readInto(token, text, skipSpace, consumed);
  fuzz::expect(ok == refOk, "SecCon read outcome differs from the reference",
               ok ? "library read it" : "library refused it");
  if (!ok) {
    fuzz::expect(printed(token) == before, "failed SecCon read changed the snapshot");
    return;
  }
  fuzz::expect(impl->Seed() == seed && impl->LastSeed() == last && impl->CurrSeed() == curr,
               "SecCon values differ");
  fuzz::expect(consumed == static_cast<std::streamoff>(ref.position()),
               "SecCon read stopped elsewhere");

  const std::string form = printed(token);
  fuzz::expect(form == fuzz::printForm({seed, last, curr}), "SecCon print form", form);

  RandGenToken again(new SecConRandGenToken(1, 2, 3));
  std::streamoff againConsumed = 0;
  fuzz::expect(readInto(again, form, true, againConsumed), "SecCon print form does not read back", form);
  fuzz::expect(printed(again) == form, "SecCon print form reads back to other values", form);

  // The restored generator continues exactly as a generator in that state.
  SecConRandGen restored(1103515245u, 12345u, 2147483647u, 1u);
  fuzz::expect(restored.SetToken(token) == 1, "SecCon SetToken refused its own kind");
  fuzz::expect(printed(restored.CreateToken()) == form, "SecCon SetToken lost values");
  const CvWord expected = 1103515245u * last + 12345u * curr + 2147483647u;
  fuzz::expect(restored.Number() == expected, "restored generator's next value");
  PlainCongGen first(5);
  fuzz::expect(first.SetToken(token) == 0, "first-order generator took a SecCon snapshot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bool skipSpace : {true, false}) {
    fuzzCong(text, skipSpace);
    fuzzSec(text, skipSpace);
  }
  return 0;
}
