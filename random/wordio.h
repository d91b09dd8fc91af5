// Reading the numbers and separators of the snapshots' text forms. Internal
// to the library.
#ifndef CVSSL_WORDIO_H
#define CVSSL_WORDIO_H

#include <iosfwd>
#include <string>

#include "cvssl/cvword.h"

namespace cvssl_internal {

// Reads one unsigned number that fits a word (0 to 4294967295), after the
// stream's usual white-space skipping. A minus sign, a missing number or a
// larger value fails the stream and leaves out unchanged.
bool readWord(std::istream& in, CvWord& out);

// Skips white space as the stream does and takes the next character,
// whatever it is. Fails the stream at its end.
bool readSeparator(std::istream& in);

// The word in plain decimal digits, whatever locale is set.
std::string decimalWord(CvWord value);

}  // namespace cvssl_internal

#endif
