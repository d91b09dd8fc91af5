// The two snapshot kinds and their text forms: the print form
// "(seed,current)" / "(seed,older,current)" and the init string (the seed).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "cvssl/randcong.h"
#include "cvssl/randsec.h"

namespace {

// Takes the base class, so one helper serves both kinds and also the clones, which are held by
// base pointer.
std::string printed(const RandGenTokenImpl& token) {
  std::ostringstream out;
  token.Print(out);
  return out.str();
}

TEST(TokenPrint, Forms) {
  EXPECT_EQ(printed(CongRandGenToken(0, 4294967295u)), "(0,4294967295)");
  EXPECT_EQ(printed(CongRandGenToken(12345, 678)), "(12345,678)");
  EXPECT_EQ(printed(SecConRandGenToken(5, 16, 59)), "(5,16,59)");
  EXPECT_EQ(printed(SecConRandGenToken(4294967295u, 0, 1)), "(4294967295,0,1)");
}

// The other values are left out, so an init string cannot bring back a position in the sequence,
// only its start. A seed of 0 is written as "0", not as an empty text.
TEST(TokenPrint, InitStringIsTheSeedAlone) {
  EXPECT_EQ(CongRandGenToken(42, 99).CreateInitString(), "42");
  EXPECT_EQ(CongRandGenToken(0, 99).CreateInitString(), "0");
  EXPECT_EQ(SecConRandGenToken(4294967295u, 1, 2).CreateInitString(), "4294967295");
  EXPECT_EQ(SecConRandGenToken(0, 1, 2).CreateInitString(), "0");
}

TEST(TokenClone, CopiesTheValues) {
  const CongRandGenToken cong(3, 4);
  const std::unique_ptr<RandGenTokenImpl> congCopy(cong.Clone());
  // The cast checks the dynamic type of the clone, since its printed form alone would not prove
  // which class was made.
  ASSERT_NE(dynamic_cast<CongRandGenToken*>(congCopy.get()), nullptr);
  EXPECT_EQ(printed(*congCopy), "(3,4)");

  const SecConRandGenToken sec(3, 4, 5);
  const std::unique_ptr<RandGenTokenImpl> secCopy(sec.Clone());
  ASSERT_NE(dynamic_cast<SecConRandGenToken*>(secCopy.get()), nullptr);
  EXPECT_EQ(printed(*secCopy), "(3,4,5)");
}

// Separators are taken whatever they are; white space before each item is
// skipped; the read stops right after the last separator.
TEST(TokenRead, AcceptsAnySeparatorsAndBlanks) {
  struct Case {
    const char* text;
    // What must still be unread in the stream after the closing separator.
    const char* rest;
  };
  const Case congCases[] = {
      {"(7,9)", ""},
      {"[7;9]", ""},
      {"( 7 , 9 )", ""},
      {"\n(\t7,\n9)x tail", "x tail"},
  };
  for (const auto& c : congCases) {
    SCOPED_TRACE(c.text);
    CongRandGenToken token(1, 2);
    std::istringstream in(c.text);
    token.Read(in);
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(token.Seed(), 7u);
    EXPECT_EQ(token.CurrSeed(), 9u);
    std::string rest;
    // With NUL as the delimiter, getline takes the whole remainder, line ends included. When
    // nothing is left it sets failbit, so the check of in.fail() has to come before it.
    std::getline(in, rest, '\0');
    EXPECT_EQ(rest, c.rest);
  }

  // The blank after the last ")" is not needed by the form, and opening and closing separators
  // need not be a matching pair.
  const char* secCases[] = {"(5,16,59)", "[5;16;59]", " ( 5 , 16 , 59 ) ", "<5|16|59>"};
  for (const char* text : secCases) {
    SCOPED_TRACE(text);
    SecConRandGenToken token(1, 2, 3);
    std::istringstream in(text);
    token.Read(in);
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(printed(token), "(5,16,59)");
  }
}

// Values above 2147483647 would not fit a signed 32-bit integer, so both outer numbers check that
// words are read and printed as unsigned.
TEST(TokenRead, TakesTheWholeWordRange) {
  SecConRandGenToken token(1, 2, 3);
  std::istringstream in("(4294967295,0,4294967294)");
  token.Read(in);
  EXPECT_FALSE(in.fail());
  EXPECT_EQ(printed(token), "(4294967295,0,4294967294)");
}

// Malformed text fails the stream and leaves every value as it was: nothing
// is committed from a form that was not read to its end.
TEST(TokenRead, MalformedKeepsAllValues) {
  // "(7,9" holds both numbers but lacks the closing separator, and that alone makes it fail.
  // 4294967296 is one more than the largest word.
  const char* congCases[] = {
      "", "(", "(7", "(7,", "(7,9", "(x,9)", "(7,x)", "(-7,9)", "(7,-9)",
      "(4294967296,9)", "(7,99999999999999999999999)",
  };
  for (const char* text : congCases) {
    SCOPED_TRACE(text);
    CongRandGenToken token(1, 2);
    std::istringstream in(text);
    token.Read(in);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(printed(token), "(1,2)");
  }

  // In "(5,16)" the ")" is accepted as the second separator, as any character would be, and the
  // read then fails because the third number is missing.
  const char* secCases[] = {
      "", "(5,16,59", "(5,16)", "(5,16,", "(5,x,59)", "(5,16,-59)",
      "(5,4294967296,59)", "(18446744073709551616,16,59)",
  };
  for (const char* text : secCases) {
    SCOPED_TRACE(text);
    SecConRandGenToken token(1, 2, 3);
    std::istringstream in(text);
    token.Read(in);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(printed(token), "(1,2,3)");
  }
}

TEST(TokenInitialize, ReadsTheSeedAndRestarts) {
  struct Case {
    const char* text;
    CvWord seed;
  };
  // Only the first number counts, so "\n7 8" gives 7. Reading "5" runs into the end of the stream,
  // which sets eofbit, but fail() does not report that bit.
  const Case cases[] = {{"  42", 42}, {"5", 5}, {"\n7 8", 7}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream congIn(c.text);
    CongRandGenToken cong(1, 2);
    EXPECT_EQ(cong.Initialize(congIn), 1);
    EXPECT_FALSE(congIn.fail());
    EXPECT_EQ(cong.Seed(), c.seed);
    EXPECT_EQ(cong.CurrSeed(), c.seed);

    std::istringstream secIn(c.text);
    SecConRandGenToken sec(1, 2, 3);
    EXPECT_EQ(sec.Initialize(secIn), 1);
    EXPECT_FALSE(secIn.fail());
    EXPECT_EQ(sec.Seed(), c.seed);
    // A restart sets seed and current value to the number read and the older value to 0, so the 2
    // from the constructor must be gone.
    EXPECT_EQ(sec.LastSeed(), 0u);
    EXPECT_EQ(sec.CurrSeed(), c.seed);
  }
}

// The result is 1 for good and bad text alike. A caller can tell them apart only by the state of
// the stream or by the unchanged values.
TEST(TokenInitialize, MalformedReturnsOneAndKeepsAllValues) {
  const char* cases[] = {"", "   ", "abc", "-5", "4294967296", "99999999999999999999999"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::istringstream congIn(text);
    CongRandGenToken cong(1, 2);
    EXPECT_EQ(cong.Initialize(congIn), 1);
    EXPECT_TRUE(congIn.fail());
    EXPECT_EQ(printed(cong), "(1,2)");

    std::istringstream secIn(text);
    SecConRandGenToken sec(1, 2, 3);
    EXPECT_EQ(sec.Initialize(secIn), 1);
    EXPECT_TRUE(secIn.fail());
    EXPECT_EQ(printed(sec), "(1,2,3)");
  }
}

TEST(TokenInitialize, ThroughTheHandle) {
  RandGenToken token(new SecConRandGenToken(1, 2, 3));
  EXPECT_EQ(token.Initialize("5"), 1);
  std::ostringstream out;
  out << token;
  EXPECT_EQ(out.str(), "(5,0,5)");

  // Only the text before a NUL counts: "7", not "79".
  EXPECT_EQ(token.Initialize(std::string("7\0" "9", 3)), 1);
  // Empties the text collected so far; otherwise the next print would be appended to "(5,0,5)".
  out.str("");
  out << token;
  EXPECT_EQ(out.str(), "(7,0,7)");

  // Malformed: still 1, nothing changed.
  EXPECT_EQ(token.Initialize("x"), 1);
  // The literal is split because "\05" would be read as one octal escape. The text before the NUL
  // is empty here, so it counts as malformed and the 5 is never used.
  EXPECT_EQ(token.Initialize(std::string("\0" "5", 2)), 1);
  out.str("");
  out << token;
  EXPECT_EQ(out.str(), "(7,0,7)");
}

}  // namespace
