/*
 * Produces numbers by a second-order recurrence modulo 2^32, each computed from the two values
 * before it. The older value is kept here, the seed and newer value in the CongruentialRandGen
 * base. Reset, SetToken and the token's methods therefore have to keep all three in step.
 */
#include "cvssl/randsec.h"

#include <istream>
#include <ostream>

#include "wordio.h"

using cvssl_internal::decimalWord;
using cvssl_internal::readSeparator;
using cvssl_internal::readWord;

SecConRandGen::SecConRandGen(CvWord multLast, CvWord multCurr,
                             CvWord increment, CvWord seed)
    : CongruentialRandGen(seed),
      multLast_(multLast),
      multCurr_(multCurr),
      increment_(increment) {
  // Gives last_ its first value, which the initializer list leaves out.
  SecConRandGen::Reset();
}

SecConRandGen::~SecConRandGen() = default;

RandomGenerator* SecConRandGen::ReCreate() const {
  return new SecConRandGen(multLast_, multCurr_, increment_, Seed());
}

RandGenToken SecConRandGen::CreateToken() const {
  return RandGenToken(new SecConRandGenToken(Seed(), last_, CurrSeed()));
}

int SecConRandGen::SetToken(const RandGenToken& token) {
  const auto* saved = dynamic_cast<const SecConRandGenToken*>(token.Implementation());
  if (saved == nullptr) return 0;
  SetSeed(saved->Seed());
  SetCurrSeed(saved->CurrSeed());
  last_ = saved->LastSeed();
  return 1;
}

void SecConRandGen::Reset() {
  CongruentialRandGen::Reset();
  last_ = 0;
}

CvWord SecConRandGen::Number() {
  // Unsigned 32-bit arithmetic: every product and sum wraps modulo 2^32.
  const CvWord next = multLast_ * last_ + multCurr_ * CurrSeed() + increment_;
  // The current value must move to last_ before SetCurrSeed replaces it. With multLast_ 2,
  // multCurr_ 3, increment_ 1 and seed 5, the first call gives 2*0 + 3*5 + 1 = 16 and the second
  // 2*5 + 3*16 + 1 = 59.
  last_ = CurrSeed();
  SetCurrSeed(next);
  return next;
}

SecConRandGenToken::~SecConRandGenToken() = default;

RandGenTokenImpl* SecConRandGenToken::Clone() const {
  return new SecConRandGenToken(seed_, last_, curr_);
}

std::string SecConRandGenToken::CreateInitString() const {
  return decimalWord(seed_);
}

int SecConRandGenToken::Initialize(std::istream& in) {
  CvWord seed = 0;
  if (readWord(in, seed)) {
    seed_ = seed;
    // Matches the state Reset leaves for this seed.
    last_ = 0;
    curr_ = seed;
  }
  return 1;
}

void SecConRandGenToken::Print(std::ostream& out) const {
  // After the two calls traced in Number, this writes (5,16,59).
  out << '(' << seed_ << ',' << last_ << ',' << curr_ << ')' << std::flush;
}

void SecConRandGenToken::Read(std::istream& in) {
  // The separators are taken but not compared; the values are committed
  // only when the whole form was read.
  CvWord seed = 0;
  CvWord last = 0;
  CvWord curr = 0;
  if (readSeparator(in) && readWord(in, seed) && readSeparator(in) &&
      readWord(in, last) && readSeparator(in) && readWord(in, curr) &&
      readSeparator(in)) {
    seed_ = seed;
    last_ = last;
    curr_ = curr;
  }
}
