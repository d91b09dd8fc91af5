// Copying texts into the fixed character fields of the C interface's
// records. Internal.
#ifndef CVSSL_TEXT_FIELD_H
#define CVSSL_TEXT_FIELD_H

#include <cstddef>
#include <cstring>
#include <string>

namespace cvssl_internal {

// Copies text into a fixed field, cut if need be, always terminated.
template <size_t N>
void copyText(char (&field)[N], const char* text, size_t len) {
  const size_t n = len < N - 1 ? len : N - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  copyText(field, text.data(), text.size());
}

template <size_t N>
void copyText(char (&field)[N], const char* text) {
  copyText(field, text, std::strlen(text));
}

}  // namespace cvssl_internal

#endif
