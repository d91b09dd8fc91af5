// The abstract pseudo-random generator and the state snapshots it hands out.
//
// A concrete generator supplies Number and MaxRandom; RandomGenerator derives
// a fraction (FloatNumber), a bounded draw (LimitedNumber) and an independent
// copy (Clone) from them. A generator's state is saved as a RandGenToken, a
// handle that owns one RandGenTokenImpl; the snapshot can be printed, read
// back and handed to SetToken of a generator of the same kind.
#ifndef CVSSL_RANDGEN_H
#define CVSSL_RANDGEN_H

#include <iosfwd>
#include <string>

#include "cvssl/export.h"
#include "cvssl/cvword.h"

class RandGenToken;

class CVSSL_EXPORT RandomGenerator {
 public:
  RandomGenerator() = default;
  virtual ~RandomGenerator();

  // True when the generator is unusable. No generator of the library is.
  virtual bool bad() const;
  // A new generator (owned by the caller) with this one's parameters and
  // seed, started from that seed. Never null.
  virtual RandomGenerator* ReCreate() const = 0;
  // A new generator (owned by the caller) that continues this one's
  // sequence from where it stands; null when the state could not be moved
  // over.
  virtual RandomGenerator* Clone() const;
  // A snapshot of the current state.
  virtual RandGenToken CreateToken() const = 0;
  // Takes the state held by token: 1 on success, 0 (nothing changed) when
  // the token holds no snapshot or one of another kind.
  virtual int SetToken(const RandGenToken& token) = 0;
  // Restarts the sequence from the stored seed.
  virtual void Reset();
  // Stores seed as the new seed and restarts from it.
  virtual void IntSeed(CvWord seed) = 0;
  // The largest value Number can return.
  virtual CvWord MaxRandom() const;
  // Advances the sequence by one step and returns the new value.
  virtual CvWord Number() = 0;
  // Number() / (MaxRandom() + 1), a fraction in [0, 1).
  virtual double FloatNumber();
  // Number() * limit / (MaxRandom() + 1) truncated: 0 to limit - 1.
  virtual CvWord LimitedNumber(CvWord limit);

 protected:
  // Copying goes through Clone; these only serve the derived classes.
  RandomGenerator(const RandomGenerator&) = default;
  RandomGenerator& operator=(const RandomGenerator&) = default;
};

// A snapshot of a generator's state, with a print form (Print, Read) and an
// init string that holds only what restarts the generator (CreateInitString,
// Initialize).
class CVSSL_EXPORT RandGenTokenImpl {
 public:
  RandGenTokenImpl() = default;
  virtual ~RandGenTokenImpl();

  // A new equal snapshot, owned by the caller.
  virtual RandGenTokenImpl* Clone() const = 0;
  // The init string: the seed in decimal.
  virtual std::string CreateInitString() const = 0;
  // Reads an init string. Returns 1 always; malformed text leaves the stream
  // failed and the snapshot unchanged.
  virtual int Initialize(std::istream& in) = 0;
  // Writes the print form and flushes.
  virtual void Print(std::ostream& out) const = 0;
  // Reads a print form. Malformed text leaves the stream failed and the
  // snapshot unchanged.
  virtual void Read(std::istream& in) = 0;

 protected:
  RandGenTokenImpl(const RandGenTokenImpl&) = default;
  RandGenTokenImpl& operator=(const RandGenTokenImpl&) = default;
};

// The owning handle of one snapshot. Not copyable; moving passes ownership.
class CVSSL_EXPORT RandGenToken {
 public:
  // Takes ownership of impl (allocated with new; may be null for a handle
  // that holds nothing).
  explicit RandGenToken(RandGenTokenImpl* impl) : impl_(impl) {}
  ~RandGenToken();

  RandGenToken(const RandGenToken&) = delete;
  RandGenToken& operator=(const RandGenToken&) = delete;
  RandGenToken(RandGenToken&& other) noexcept : impl_(other.impl_) {
    other.impl_ = nullptr;
  }
  RandGenToken& operator=(RandGenToken&& other) noexcept;

  // The owned snapshot; ownership stays with the handle.
  RandGenTokenImpl* Implementation() const { return impl_; }

  // Writes the snapshot's print form (fails the stream if there is none).
  void Print(std::ostream& out) const;
  // Reads a print form into the snapshot (fails the stream if there is none).
  void Read(std::istream& in);
  // Re-initialises the snapshot from an init string; the text ends at the
  // string's end or at its first NUL. Returns the snapshot's result, or 0
  // when the handle holds no snapshot.
  int Initialize(const std::string& initString);

 private:
  RandGenTokenImpl* impl_;
};

CVSSL_EXPORT std::ostream& operator<<(std::ostream& out,
                                      const RandGenToken& token);
CVSSL_EXPORT std::istream& operator>>(std::istream& in, RandGenToken& token);

#endif
