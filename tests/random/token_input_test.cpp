// The token readers (Read, Initialize) fed hostile text through the handle
// and its stream operator: every cut of a valid form, numbers far beyond a
// word, signs, and streams whose end lies inside a larger buffer. Each read
// either yields the values its text holds or fails the stream and changes
// nothing; none reads beyond its input.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <streambuf>
#include <string>

#include "cvssl/randcong.h"
#include "cvssl/randgen.h"
#include "cvssl/randsec.h"

namespace {

std::string printed(const RandGenToken& token) {
  std::ostringstream out;
  out << token;
  return out.str();
}

// A stream buffer over the first `size` characters of a longer text: the
// characters after them must stay unread.
class WindowBuf : public std::streambuf {
 public:
  WindowBuf(const std::string& text, size_t size) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + size);
  }
};

struct TokenKind {
  const char* name;
  RandGenTokenImpl* (*make)();  // a snapshot with known values
  const char* initial;          // its print form
  const char* full;             // a complete print form of other values
};

const TokenKind kKinds[] = {
    {"CongRandGenToken", [] { return static_cast<RandGenTokenImpl*>(new CongRandGenToken(1, 2)); },
     "(1,2)", "(4294967295,4294967294)"},
    {"SecConRandGenToken",
     [] { return static_cast<RandGenTokenImpl*>(new SecConRandGenToken(1, 2, 3)); }, "(1,2,3)",
     "(4294967295,0,4294967294)"},
};

// Every proper prefix of a print form, blanks between the items or not, is
// a truncated form: the stream fails and the token keeps its values.
TEST(TokenReadInput, EveryTruncationFailsAndKeepsTheValues) {
  for (const TokenKind& kind : kKinds) {
    // The form as printed, and with blanks and line ends around every item.
    const std::string full = kind.full;
    std::string spaced;
    for (char c : full) {
      const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
      spaced += digit ? std::string(1, c) : " \n" + std::string(1, c) + "\t";
    }
    for (const std::string& form : {full, spaced}) {
      for (size_t cut = 0; cut < form.size(); ++cut) {
        const std::string text = form.substr(0, cut);
        // A cut after the closing separator is no truncation.
        if (text.find(')') != std::string::npos) continue;
        SCOPED_TRACE(std::string(kind.name) + " \"" + text + "\"");
        RandGenToken token(kind.make());
        std::istringstream in(text);
        in >> token;
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(printed(token), kind.initial);
      }
      RandGenToken token(kind.make());
      std::istringstream in(form);
      in >> token;
      EXPECT_FALSE(in.fail()) << form;
      EXPECT_EQ(printed(token), kind.full);
    }
  }
}

// Numbers are words: a sign, a value beyond 4294967295 or a number too long
// for any integer type fails; leading zeros and a plus sign do not change
// the value.
TEST(TokenReadInput, NumbersAtAndBeyondTheWord) {
  const std::string longDigits(100000, '9');
  const std::string zeros(1000, '0');
  struct Case {
    std::string number;
    const char* value;  // null: the read must fail
  };
  const Case cases[] = {
      {"4294967295", "4294967295"},
      {zeros + "4294967295", "4294967295"},
      {zeros, "0"},
      {"+7", "7"},
      {"4294967296", nullptr},
      {"18446744073709551615", nullptr},  // the largest unsigned 64-bit value
      {"18446744073709551616", nullptr},
      {longDigits, nullptr},
      {"-0", nullptr},
      {"-1", nullptr},
      {"-4294967295", nullptr},
      {"- 1", nullptr},
      {"+-1", nullptr},
      {"0x10", "0"},  // decimal only: the number ends at the "x"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number.substr(0, 40));

    // Init string, through the handle of each kind.
    RandGenToken cong(new CongRandGenToken(1, 2));
    EXPECT_EQ(cong.Initialize(c.number), 1);
    EXPECT_EQ(printed(cong), c.value != nullptr
                                 ? "(" + std::string(c.value) + "," + c.value + ")"
                                 : std::string("(1,2)"));
    RandGenToken sec(new SecConRandGenToken(1, 2, 3));
    EXPECT_EQ(sec.Initialize(" " + c.number), 1);
    EXPECT_EQ(printed(sec), c.value != nullptr
                                ? "(" + std::string(c.value) + ",0," + c.value + ")"
                                : std::string("(1,2,3)"));

    // Print form, the number in the middle of three. "0x10" leaves the
    // separators out of step, so it is only tried as an init string.
    if (c.number == "0x10") continue;
    RandGenToken read(new SecConRandGenToken(1, 2, 3));
    std::istringstream in("(5," + c.number + ",6)");
    in >> read;
    EXPECT_EQ(in.fail(), c.value == nullptr);
    EXPECT_EQ(printed(read), c.value != nullptr ? "(5," + std::string(c.value) + ",6)"
                                                : std::string("(1,2,3)"));
  }
}

// The end of the stream is the end of the input, also when more digits
// follow in memory.
TEST(TokenReadInput, StopsAtTheEndOfTheStream) {
  const std::string digits = "1234567890";
  {
    WindowBuf window(digits, 3);
    std::istream in(&window);
    CongRandGenToken token(1, 2);
    EXPECT_EQ(token.Initialize(in), 1);
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(token.Seed(), 123u);
    EXPECT_EQ(token.CurrSeed(), 123u);
  }
  {
    const std::string form = "(5,16,59)";
    WindowBuf window(form, form.size() - 1);  // the closing separator is outside
    std::istream in(&window);
    SecConRandGenToken token(1, 2, 3);
    token.Read(in);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(token.Seed(), 1u);
    EXPECT_EQ(token.LastSeed(), 2u);
    EXPECT_EQ(token.CurrSeed(), 3u);
  }
  {
    const std::string form = "(7,12345)";
    WindowBuf window(form, 5);  // "(7,12": the number is cut, not continued
    std::istream in(&window);
    CongRandGenToken token(1, 2);
    token.Read(in);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(token.Seed(), 1u);
    EXPECT_EQ(token.CurrSeed(), 2u);
  }
}

// A stream that has already failed is not read at all.
TEST(TokenReadInput, FailedStreamChangesNothing) {
  std::istringstream in("(5,6) 7");
  in.setstate(std::ios_base::failbit);
  RandGenToken cong(new CongRandGenToken(1, 2));
  in >> cong;
  EXPECT_EQ(printed(cong), "(1,2)");
  SecConRandGenToken sec(1, 2, 3);
  EXPECT_EQ(sec.Initialize(in), 1);
  EXPECT_EQ(sec.Seed(), 1u);
  EXPECT_EQ(sec.CurrSeed(), 3u);
  in.clear();
  in >> cong;
  EXPECT_EQ(printed(cong), "(5,6)");
}

}  // namespace
