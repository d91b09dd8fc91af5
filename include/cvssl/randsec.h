// The second-order congruential generator on 32-bit words:
//   next = MultLast * older + MultCurr * current + Increment  (mod 2^32)
// and the snapshot SecConRandGenToken that all second-order generators share.
#ifndef CVSSL_RANDSEC_H
#define CVSSL_RANDSEC_H

#include <iosfwd>
#include <string>

#include "cvssl/export.h"
#include "cvssl/cvword.h"
#include "cvssl/randcong.h"

class CVSSL_EXPORT SecConRandGen : public CongruentialRandGen {
 public:
  SecConRandGen(CvWord multLast, CvWord multCurr, CvWord increment,
                CvWord seed);
  ~SecConRandGen() override;

  RandomGenerator* ReCreate() const override;
  RandGenToken CreateToken() const override;
  // Accepts only a SecConRandGenToken; restores seed, older and current
  // value without a reset and leaves the parameters alone.
  int SetToken(const RandGenToken& token) override;
  void Reset() override;
  CvWord Number() override;

  CvWord LastSeed() const { return last_; }
  void SetLastSeed(CvWord last) { last_ = last; }
  CvWord MultLast() const { return multLast_; }
  CvWord MultCurr() const { return multCurr_; }
  CvWord Increment() const { return increment_; }

 private:
  CvWord last_ = 0;
  CvWord multLast_;
  CvWord multCurr_;
  CvWord increment_;
};

// Snapshot of a second-order generator. Print form "(seed,older,current)";
// init string: the seed in decimal.
class CVSSL_EXPORT SecConRandGenToken : public RandGenTokenImpl {
 public:
  SecConRandGenToken(CvWord seed, CvWord last, CvWord curr)
      : seed_(seed), last_(last), curr_(curr) {}
  ~SecConRandGenToken() override;

  RandGenTokenImpl* Clone() const override;
  std::string CreateInitString() const override;
  int Initialize(std::istream& in) override;
  void Print(std::ostream& out) const override;
  void Read(std::istream& in) override;

  CvWord Seed() const { return seed_; }
  CvWord LastSeed() const { return last_; }
  CvWord CurrSeed() const { return curr_; }

 private:
  CvWord seed_;
  CvWord last_;
  CvWord curr_;
};

#endif
