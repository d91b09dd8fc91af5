/*
 * Keeps a seed and a current value for congruential generators and carries them in tokens.
 * CreateToken copies both out of a generator and SetToken puts them back, so a sequence can resume
 * where it was saved. As text, Print and Read carry both values, while CreateInitString and
 * Initialize carry the seed alone and so restart the sequence.
 */
#include "cvssl/randcong.h"

#include <istream>
#include <ostream>

#include "wordio.h"

using cvssl_internal::decimalWord;
using cvssl_internal::readSeparator;
using cvssl_internal::readWord;

CongruentialRandGen::CongruentialRandGen(CvWord seed) : seed_(seed), curr_(seed) {}

CongruentialRandGen::~CongruentialRandGen() = default;

RandGenToken CongruentialRandGen::CreateToken() const {
  return RandGenToken(new CongRandGenToken(seed_, curr_));
}

int CongruentialRandGen::SetToken(const RandGenToken& token) {
  const auto* saved = dynamic_cast<const CongRandGenToken*>(token.Implementation());
  // A token of another kind is refused with 0 before either value changes.
  if (saved == nullptr) return 0;
  seed_ = saved->Seed();
  curr_ = saved->CurrSeed();
  return 1;
}

void CongruentialRandGen::Reset() { curr_ = seed_; }

void CongruentialRandGen::IntSeed(CvWord seed) {
  seed_ = seed;
  Reset();
}

CongRandGenToken::~CongRandGenToken() = default;

RandGenTokenImpl* CongRandGenToken::Clone() const {
  return new CongRandGenToken(seed_, curr_);
}

std::string CongRandGenToken::CreateInitString() const {
  return decimalWord(seed_);
}

int CongRandGenToken::Initialize(std::istream& in) {
  CvWord seed = 0;
  if (readWord(in, seed)) {
    seed_ = seed;
    curr_ = seed;
  }
  // The result is 1 even when no word was read; both values then stay as they were.
  return 1;
}

void CongRandGenToken::Print(std::ostream& out) const {
  out << '(' << seed_ << ',' << curr_ << ')' << std::flush;
}

void CongRandGenToken::Read(std::istream& in) {
  // The separators are taken but not compared; the values are committed
  // only when the whole form was read.
  CvWord seed = 0;
  CvWord curr = 0;
  if (readSeparator(in) && readWord(in, seed) && readSeparator(in) &&
      readWord(in, curr) && readSeparator(in)) {
    seed_ = seed;
    curr_ = curr;
  }
}
