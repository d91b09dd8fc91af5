// Shared pieces of the fuzz targets: a failed check that stops the run with
// a readable reason, and a reference reader for the snapshots' text forms
// that follows the readers' documented grammar character by character.
#ifndef CVSSL_FUZZ_SUPPORT_H
#define CVSSL_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace fuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s (%s)\n", what, detail.c_str());
  std::abort();
}

inline void expect(bool holds, const char* what, const std::string& detail = "") {
  if (!holds) fail(what, detail);
}

// Walks a text the way the snapshot readers do under the "C" locale: white
// space is skipped before each item when skipSpace is set; a separator is any
// one character; a number is an optional '+' followed by decimal digits, a
// leading '-' is refused, and a value above 4294967295 fails.
class ReferenceReader {
 public:
  ReferenceReader(const std::string& text, bool skipSpace)
      : text_(text), skipSpace_(skipSpace) {}

  bool separator() {
    skip();
    if (pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }

  bool word(std::uint32_t& out) {
    skip();
    if (pos_ < text_.size() && text_[pos_] == '+') ++pos_;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (value <= 0xFFFFFFFFu) value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0 || value > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  std::size_t position() const { return pos_; }

 private:
  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  void skip() {
    if (!skipSpace_) return;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  const std::string& text_;
  bool skipSpace_;
  std::size_t pos_ = 0;
};

// "(a,b,...)" with plain decimal numbers: the print form of a snapshot.
inline std::string printForm(std::initializer_list<std::uint32_t> values) {
  std::string text = "(";
  for (const std::uint32_t v : values) {
    if (text.size() > 1) text += ',';
    text += std::to_string(v);
  }
  return text + ")";
}

}  // namespace fuzz

#endif
