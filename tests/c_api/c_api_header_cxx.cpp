// cvssl.h in a C++ translation unit of its own, included first so that it
// has to stand alone: the declarations get C linkage, and the function
// types that dlsym callers use match the functions.
#include "cvssl/cvssl.h"

#include <type_traits>

static_assert(std::is_same<decltype(&cv_send), cv_send_fn>::value,
              "cv_send_fn does not match cv_send");
static_assert(std::is_same<decltype(&cv_send_timeout), cv_send_timeout_fn>::value,
              "cv_send_timeout_fn does not match cv_send_timeout");
