#include "cvssl/randgen.h"

#include <cmath>
#include <cstdio>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>

#include "wordio.h"

RandomGenerator::~RandomGenerator() = default;

bool RandomGenerator::bad() const { return false; }

RandomGenerator* RandomGenerator::Clone() const {
  // The new generator is held by unique_ptr until the state has been moved
  // over, so an exception from CreateToken or SetToken leaks nothing.
  std::unique_ptr<RandomGenerator> copy(ReCreate());
  const RandGenToken token = CreateToken();
  if (copy->SetToken(token) == 0) return nullptr;
  return copy.release();
}

void RandomGenerator::Reset() {}

CvWord RandomGenerator::MaxRandom() const {
  return std::numeric_limits<CvWord>::max();
}

double RandomGenerator::FloatNumber() {
  const double x = static_cast<double>(Number());
  const double m = static_cast<double>(MaxRandom());
  return x / (m + 1.0);
}

CvWord RandomGenerator::LimitedNumber(CvWord limit) {
  const double x = static_cast<double>(Number());
  const double p = x * static_cast<double>(limit);
  const double m = static_cast<double>(MaxRandom());
  const double q = p / (m + 1.0);
  // For Number() <= MaxRandom() the quotient is below limit and converts
  // directly. A generator that breaks that promise could push it to 2^32
  // or beyond, where the conversion would be undefined: keep the low word
  // of its integer part instead.
  constexpr double kWordRange = 4294967296.0;
  if (q < kWordRange) return static_cast<CvWord>(q);
  return static_cast<CvWord>(static_cast<std::uint64_t>(std::fmod(q, kWordRange)));
}

RandGenTokenImpl::~RandGenTokenImpl() = default;

RandGenToken::~RandGenToken() {
  delete impl_;
  impl_ = nullptr;
}

RandGenToken& RandGenToken::operator=(RandGenToken&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

void RandGenToken::Print(std::ostream& out) const {
  if (impl_ == nullptr) {
    out.setstate(std::ios_base::failbit);
    return;
  }
  impl_->Print(out);
}

void RandGenToken::Read(std::istream& in) {
  if (impl_ == nullptr) {
    in.setstate(std::ios_base::failbit);
    return;
  }
  impl_->Read(in);
}

int RandGenToken::Initialize(const std::string& initString) {
  if (impl_ == nullptr) return 0;
  // The init string is a C text: it ends at the first NUL.
  std::istringstream in(initString.substr(0, initString.find('\0')));
  return impl_->Initialize(in);
}

std::ostream& operator<<(std::ostream& out, const RandGenToken& token) {
  token.Print(out);
  return out;
}

std::istream& operator>>(std::istream& in, RandGenToken& token) {
  token.Read(in);
  return in;
}

namespace cvssl_internal {

bool readWord(std::istream& in, CvWord& out) {
  if (in.flags() & std::ios_base::skipws) in >> std::ws;
  // num_get would accept "-1" for an unsigned type and wrap it.
  if (in.peek() == '-') {
    in.setstate(std::ios_base::failbit);
    return false;
  }
  unsigned long long value = 0;
  if (!(in >> value)) return false;
  if (value > std::numeric_limits<CvWord>::max()) {
    in.setstate(std::ios_base::failbit);
    return false;
  }
  out = static_cast<CvWord>(value);
  return true;
}

std::string decimalWord(CvWord value) {
  char digits[16];
  const int length = std::snprintf(digits, sizeof(digits), "%lu",
                                   static_cast<unsigned long>(value));
  return std::string(digits, static_cast<std::size_t>(length));
}

bool readSeparator(std::istream& in) {
  char separator = 0;
  return static_cast<bool>(in >> separator);
}

}  // namespace cvssl_internal
