// The "<r_error>" text of a failure: what cv_send writes into its buffer,
// and what cvssl_send reports as a failure's legacy_text. Internal.
#ifndef CVSSL_LEGACY_TEXT_H
#define CVSSL_LEGACY_TEXT_H

#include <string>

#include "failure.h"

namespace cvssl_internal {

// A pure function of the failure's step and status: the same failure always
// gives the same text, whichever interface met it.
std::string legacyText(const Failure& failure);

// The text of trouble of the library's own, for where nothing may be
// allocated: out of memory or an internal error.
const char* legacyTroubleText(bool outOfMemory);

}  // namespace cvssl_internal

#endif
