// The first-order congruential base: a seed and a current value, with
// reset, reseeding and save/restore through CongRandGenToken. The recurrence
// itself (Number, ReCreate) belongs to the derived classes.
#ifndef CVSSL_RANDCONG_H
#define CVSSL_RANDCONG_H

#include <iosfwd>
#include <string>

#include "cvssl/export.h"
#include "cvssl/cvword.h"
#include "cvssl/randgen.h"

class CVSSL_EXPORT CongruentialRandGen : public RandomGenerator {
 public:
  explicit CongruentialRandGen(CvWord seed);
  ~CongruentialRandGen() override;

  RandGenToken CreateToken() const override;
  // Accepts only a CongRandGenToken; restores seed and current value without
  // a reset.
  int SetToken(const RandGenToken& token) override;
  void Reset() override;
  void IntSeed(CvWord seed) override;

  CvWord Seed() const { return seed_; }
  CvWord CurrSeed() const { return curr_; }
  // Replace one value each, without a reset.
  void SetSeed(CvWord seed) { seed_ = seed; }
  void SetCurrSeed(CvWord curr) { curr_ = curr; }

 private:
  CvWord seed_;
  CvWord curr_;
};

// Snapshot of a CongruentialRandGen. Print form "(seed,current)"; init
// string: the seed in decimal.
class CVSSL_EXPORT CongRandGenToken : public RandGenTokenImpl {
 public:
  CongRandGenToken(CvWord seed, CvWord curr) : seed_(seed), curr_(curr) {}
  ~CongRandGenToken() override;

  RandGenTokenImpl* Clone() const override;
  std::string CreateInitString() const override;
  int Initialize(std::istream& in) override;
  void Print(std::ostream& out) const override;
  void Read(std::istream& in) override;

  CvWord Seed() const { return seed_; }
  CvWord CurrSeed() const { return curr_; }

 private:
  CvWord seed_;
  CvWord curr_;
};

#endif
