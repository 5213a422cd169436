// Timing, number parsing, text and path helpers, state names, autostart.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/CommonErrors.h"
#include "common/Utils.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// ---- timing ----------------------------------------------------------------

struct TimeOutCase {
  // The current tick is a field of its own, so a wrap that takes weeks on a live clock can be
  // tested without waiting.
  std::uint32_t start, timeout, now;
  bool expired;
};

TEST(Timing, IsTimeOutCountsModuloTheThirtyTwoBitWrap) {
  const TimeOutCase cases[] = {
      {0xFFFFFFF0u, 32, 16, true},    // 16 ms before the wrap, 32 ms later: reached exactly then
      {0xFFFFFFF0u, 32, 15, false},   // one millisecond earlier: not yet
      {0xFFFFFFF0u, 32, 0xFFFFFFFFu, false},
      {0xFFFFFFFFu, 1, 0, true},
      {5, 10, 14, false},
      {5, 10, 15, true},
      {1234, 0, 1234, true},          // a time-out of 0 is reached at once
      {0, 0xFFFFFFFFu, 0xFFFFFFFEu, false},
  };
  // Elapsed time is the unsigned difference of now and start. From 0xFFFFFFF0 to 16 it is 32,
  // which meets a time-out of 32, while at 0xFFFFFFFF it is only 15. Comparing now with start plus
  // timeout directly would fail in that last case, since the sum has wrapped to 16.
  for (const auto& c : cases) {
    EXPECT_EQ(IsTimeOutAt(c.start, c.timeout, c.now), c.expired)
        << "start " << c.start << " timeout " << c.timeout << " now " << c.now;
  }
}

// Runs on the real clock, so it checks only lower bounds and time-outs an hour away. A slow
// machine can then delay the test without failing it.
TEST(Timing, LiveTicksAdvanceAndTimeOutsHold) {
  const std::uint32_t start = GetTickMs();
  EXPECT_TRUE(IsTimeOut(start, 0));
  EXPECT_FALSE(IsTimeOut(start, 3'600'000));
  const std::uint64_t us = GetTickUs();
  EXPECT_TRUE(IsTimeOutUs(us, 0));
  EXPECT_FALSE(IsTimeOutUs(us, 3'600'000'000ull));
  plat::SleepMs(20);
  // Both stamps were taken before the sleep, so at least 20 ms lie behind each of them.
  EXPECT_TRUE(IsTimeOut(start, 20));
  EXPECT_GE(GetTickUs() - us, 20'000u);
  // The millisecond tick is the microsecond tick's thousandth (low 32 bits).
  const std::uint64_t before = GetTickUs() / 1000;
  // The millisecond read sits between two microsecond reads, so its value must lie between their
  // thousandths however long the calls take.
  const std::uint32_t ms = GetTickMs();
  const std::uint64_t after = GetTickUs() / 1000;
  EXPECT_GE(ms, static_cast<std::uint32_t>(before));
  EXPECT_LE(ms, static_cast<std::uint32_t>(after));
}

TEST(Timing, TickDifferencesAreModular) {
  // The earlier tick comes first. From 65530 to 4 there are 6 steps up to the wrap and 4 after it,
  // so 10; with the arguments swapped the same pair gives 65526.
  EXPECT_EQ(GetTickDiff16(65530, 4), 10);
  EXPECT_EQ(GetTickDiff16(4, 65530), 65526);
  EXPECT_EQ(GetTickDiff32(0xFFFFFFFEu, 3), 5u);
  EXPECT_EQ(GetTickDiff64(~0ull, 0), 1u);
  EXPECT_EQ(GetTickDiff64(10, 25), 15u);
}

TEST(Timing, QpcCountsConvertToTheUnitAsked) {
  // Ten million counts a second make one count a tenth of a microsecond. So 9 counts are 0.9 us
  // and give 0, and -15 counts are -1.5 us and give -1, returned as its unsigned 32-bit pattern.
  const std::int64_t f = 10'000'000;
  struct Case {
    std::int64_t counts;
    int unit;
    std::uint32_t expected;
  } cases[] = {
      {15'000'000, QPC_UNIT_MS, 1500},  // 1.5 s
      {15'000'000, QPC_UNIT_S, 1},
      {15'000'000, 7, 1},               // any other unit is seconds
      {15'000'000, QPC_UNIT_US, 1'500'000},
      {9, QPC_UNIT_US, 0},              // truncates toward zero
      {-15, QPC_UNIT_US, static_cast<std::uint32_t>(-1)},
      // A huge interval does not overflow the intermediate product; only the
      // low 32 bits of the result are kept.
      {100'000'000'000'000'000ll, QPC_UNIT_US, static_cast<std::uint32_t>(10'000'000'000'000'000ull)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QpcCountsToUnits(c.counts, c.unit, f), c.expected) << c.counts << " unit " << c.unit;
  }
  // A frequency of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(QpcCountsToUnits(100, QPC_UNIT_US, 0), 0u);
}

TEST(Timing, GetElapsedQpcOfAStampOneAndAHalfSecondsOld) {
  std::int64_t stamp = 0;
  ASSERT_TRUE(GetQpcCount(&stamp));
  // Moving the stamp back by one and a half times the frequency makes it 1.5 s old without a
  // sleep. The real time spent since then only adds to that, hence the lower bounds below.
  stamp -= plat::PerfFrequency() * 3 / 2;
  const std::uint32_t ms = GetElapsedQpc(stamp, QPC_UNIT_MS);
  EXPECT_GE(ms, 1500u);
  EXPECT_LT(ms, 61'500u);  // generous: a loaded machine may pause us
  EXPECT_GE(GetElapsedQpc(stamp, QPC_UNIT_S), 1u);
  EXPECT_GE(GetElapsedQpc(stamp, QPC_UNIT_US), 1'500'000u);
}

// ---- number texts ----------------------------------------------------------

struct ParseCase {
  const char* text;
  std::int32_t value;
  // Tells whether the text has the form of a number, not whether the value fits: a text beyond the
  // 32-bit range is still ok and gives the clamped value.
  bool ok;
};

// Decimal and hexadecimal texts overflow differently. Decimal ones clamp to the nearest 32-bit
// limit, while hexadecimal ones keep their low 32 bits, so 0x1000000000 gives 0. The form test
// also lets hexadecimal digits through without a prefix, which is why "ab" is ok although its
// decimal conversion yields 0.
TEST(NumberText, ParseIntTextFormsAndSaturation) {
  const ParseCase cases[] = {
      {"42", 42, true},
      {"  42  ", 42, true},
      {"  7", 7, true},
      {"+5", 5, true},
      {"-17", -17, true},
      {"0x1F", 31, true},
      {"0X1f", 31, true},
      {"3.9", 3, true},
      {"-3.9", -3, true},
      {"12ab", 12, true},     // passes the form test, decimal conversion stops at "a"
      {"ab", 0, true},
      {"1e3", 1, true},       // no exponent form without a point
      {"1.5e3", 1500, true},  // the decimal-point conversion has one
      {"1.2.3", 0, false},
      {"-0x10", 0, false},
      {"0x1G", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"1 2", 0, false},
      {"2147483647", INT32_MAX, true},
      {"2147483648", INT32_MAX, true},                   // saturates
      {"99999999999999999999999", INT32_MAX, true},
      {"-2147483648", INT32_MIN, true},
      {"-99999999999", INT32_MIN, true},
      {"9.9e20", INT32_MAX, true},
      {"-9.9e20", INT32_MIN, true},
      {"1.0e999", INT32_MAX, true},                      // beyond the double range too
      {"-1.0e999", INT32_MIN, true},
      {"0.5e-9", 0, false},                              // "-" after the first character: no number
      {"0xFFFFFFFF", -1, true},                          // a 32-bit pattern
      {"0x80000000", INT32_MIN, true},
      {"0x00000000000012", 0x12, true},                  // leading zeros do not count
      {"0x123456789", 0x23456789, true},                 // only the last eight digits count
      {"0xFFFFFFFFF", -1, true},
      {"0x1000000000", 0, true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a parser that leaves it unwritten fails the
    // case.
    bool ok = !c.ok;
    EXPECT_EQ(ParseIntText(c.text, &ok), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParseIntText(nullptr), 0);
}

TEST(NumberText, ParseNumberTextKeepsFractions) {
  bool ok = false;
  EXPECT_DOUBLE_EQ(ParseNumberText("-2.25", &ok), -2.25);
  EXPECT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ParseNumberText("0x10", &ok), 16.0);
  EXPECT_DOUBLE_EQ(ParseNumberText(" 12 ", &ok), 12.0);
  // Two points break the form, so the value is 0 and the flag, true until now, has to be cleared.
  EXPECT_DOUBLE_EQ(ParseNumberText("1..2", &ok), 0.0);
  EXPECT_FALSE(ok);
}

TEST(NumberText, ParseIntTextHashCases) {
  struct Case {
    const char* text;
    std::int32_t value;
    int err;
  } cases[] = {
      {"#x10", 16, 0},
      {"#25", 25, 0},
      {"123", 123, 0},
      {"  #7  ", 7, 0},
      {"12.5", 0, ERR_SETTING_INVALID_ARG},
      {"0x10", 0, ERR_SETTING_INVALID_ARG},  // hexadecimal only after "#"
      {"#zz", 0, ERR_SETTING_INVALID_ARG},
      {"", 0, ERR_SETTING_INVALID_ARG},
  };
  for (const auto& c : cases) {
    // The parser takes a writable char pointer, so each literal is copied into a buffer of its own
    // first.
    std::string buf = c.text;
    // A preset other than 0 shows that success stores 0 itself and does not just leave the
    // variable alone.
    int err = 99;
    EXPECT_EQ(ParseIntTextHash(buf.data(), &err), c.value) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
  int err = 0;
  EXPECT_EQ(ParseIntTextHash(nullptr, &err), 0);
  EXPECT_EQ(err, ERR_SETTING_INVALID_ARG);
}

TEST(NumberText, NumberFormTests) {
  struct Case {
    const char* text;
    // The first flag admits hexadecimal digits and the 0x prefix, the second a single decimal
    // point. Without its flag a form is refused, so "0x1f" and "1.5" each appear with both
    // outcomes.
    bool hex, point, expected;
  } cases[] = {
      {"123", false, false, true},   {"-123", false, false, true}, {"1-2", false, false, false},
      {"0x1f", true, false, true},   {"0x1f", false, false, false}, {"1x1", true, false, false},
      {"1.5", false, true, true},    {"1.5", false, false, false}, {"1.5.", false, true, false},
      {" 42 ", false, false, true},  {"   ", false, false, false}, {"", true, true, false},
      {"abcdef", true, false, true}, {"abcdefg", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNumberText(c.text, c.hex, c.point), c.expected) << '"' << c.text << '"' << c.hex << c.point;
  }
  // The flag here is the hexadecimal one. It never admits a point, so "1.0" is refused even when
  // it is set; IsDecimalText takes the same text.
  EXPECT_TRUE(IsIntegerText("0x10", true));
  EXPECT_FALSE(IsIntegerText("1.0", true));
  EXPECT_TRUE(IsDecimalText("1.0", false));
}

// There is no error flag: an empty text gives 0, just as a real zero would. Beyond eight digits
// the leading ones are lost, so 123456789 becomes 0x23456789.
TEST(NumberText, HexTextToUIntKeepsTheLastEightDigits) {
  EXPECT_EQ(HexTextToUInt("0x1F"), 31u);
  EXPECT_EQ(HexTextToUInt("ff"), 255u);
  EXPECT_EQ(HexTextToUInt("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(HexTextToUInt("123456789"), 0x23456789u);
  EXPECT_EQ(HexTextToUInt(""), 0u);
}

// ---- texts -----------------------------------------------------------------

TEST(Text, BlankTrimming) {
  // Only the space counts as a blank for these in-place functions; a tab stays. A text made of
  // nothing but spaces is left as it is, not emptied, and callers that test for an empty text
  // after trimming must allow for that.
  struct Case {
    void (*fn)(char*);
    const char* in;
    const char* out;
  } cases[] = {
      {TrimLeftBlanks, "  ab ", "ab "},  {TrimLeftBlanks, "   ", "   "}, {TrimLeftBlanks, "\tab", "\tab"},
      {TrimLeftBlanks, "", ""},          {TrimRightBlanks, " ab  ", " ab"}, {TrimRightBlanks, "   ", "   "},
      {TrimRightBlanks, "ab\t", "ab\t"}, {TrimBlanks, "  a b  ", "a b"},   {TrimBlanks, "  ", "  "},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    c.fn(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
  }
}

TEST(Text, CutAtSplitsAtTheFirstDelimiter) {
  char text[] = "5 ; comment";
  char rest[32] = "untouched";
  // The text ends where the delimiter stood and the rest starts after it, so the delimiter lands
  // in neither. Blanks around it are kept on both sides.
  CutAt(text, ";", rest, sizeof(rest));
  EXPECT_STREQ(text, "5 ");
  EXPECT_STREQ(rest, " comment");

  char two[] = "a;b;c";
  // A null rest buffer of size 0 is allowed and simply drops the tail. The cut is at the first
  // delimiter, so "b" goes too.
  CutAt(two, ";", nullptr, 0);
  EXPECT_STREQ(two, "a");

  char none[] = "plain";
  char rest2[8] = "keep";
  // Without a delimiter neither buffer is written, so a caller must preset the rest if it reads it
  // afterwards.
  CutAt(none, ";", rest2, sizeof(rest2));
  EXPECT_STREQ(none, "plain");
  EXPECT_STREQ(rest2, "keep");

  char small[] = "x;123456789";
  // Four bytes hold three characters and the terminator.
  char cut[4];
  CutAt(small, ";", cut, sizeof(cut));
  EXPECT_STREQ(cut, "123");  // bounded by its size
}

// The comparison respects case, an empty prefix matches, and a prefix longer than the text does
// not.
TEST(Text, StartsWithText) {
  EXPECT_TRUE(StartsWithText("HEARTBEAT", "HEART"));
  EXPECT_TRUE(StartsWithText("abc", ""));
  EXPECT_FALSE(StartsWithText("ab", "abc"));
  EXPECT_FALSE(StartsWithText("Heart", "heart"));
}

TEST(Text, TextStringOperations) {
  CTextString s("  a b\tc  ");
  // The result is the number of characters removed: nine go in, three stay, and the tab counts
  // among the six.
  EXPECT_EQ(s.RemoveSpaces(0), 6);
  EXPECT_EQ(s, "abc");

  CTextString t("hello world");
  EXPECT_EQ(t.Mid(6), "world");
  EXPECT_EQ(t.Mid(6, 3), "wor");
  EXPECT_EQ(t.Mid(8, 100), "rld");
  EXPECT_EQ(t.Mid(11), "");
  // The index is the last character taken and the count runs backwards from it. LeftTo(4, 2)
  // therefore takes positions 3 and 4, "lo". A count that is too large stops at the start of the
  // text, but an index past the end gives an empty text.
  EXPECT_EQ(t.LeftTo(4), "hello");
  EXPECT_EQ(t.LeftTo(4, 2), "lo");
  EXPECT_EQ(t.LeftTo(4, 9), "hello");
  EXPECT_EQ(t.LeftTo(11), "");
  EXPECT_EQ(t.FindChar('o'), 4);
  EXPECT_EQ(t.FindChar('o', 5), 7);
  // The last argument turns the search around: from position 6 it walks back over "w" and the
  // space to the "o" at 4.
  EXPECT_EQ(t.FindChar('o', 6, true), 4);
  EXPECT_EQ(t.FindChar('z'), -1);
  EXPECT_EQ(t.CountChar('l'), 3);
  EXPECT_EQ(t.CountChar('l', 4), 1);

  CTextString left("L");
  CTextString right("R");
  // The result is the position of the delimiter used. With the last argument true the split is at
  // the last one, so the same text gives 9 instead of 3.
  EXPECT_EQ(CTextString("key=value=x").Split('=', &left, &right), 3);
  EXPECT_EQ(left, "key");
  EXPECT_EQ(right, "value=x");
  EXPECT_EQ(CTextString("key=value=x").Split('=', &left, &right, true), 9);
  EXPECT_EQ(left, "key=value");
  EXPECT_EQ(right, "x");
  left = "L";
  // Without a delimiter the left part keeps its old content and the right part receives the whole
  // text, so the result must be checked before the left part is used.
  EXPECT_EQ(CTextString("none").Split('=', &left, &right), -1);
  EXPECT_EQ(left, "L");
  EXPECT_EQ(right, "none");

  EXPECT_TRUE(CTextString("-12.5").IsNumeric());
  // An empty text passes here, although ParseIntText and IsNumberText refuse it.
  EXPECT_TRUE(CTextString("").IsNumeric());
  EXPECT_FALSE(CTextString("1.2.3").IsNumeric());
  EXPECT_FALSE(CTextString("12a").IsNumeric());

  EXPECT_EQ(CTextString("3.14159").CutDecimals(2), "3.14");
  // With no decimals the point goes as well. Texts that are already short enough are not padded
  // with zeros.
  EXPECT_EQ(CTextString("3.14159").CutDecimals(0), "3");
  EXPECT_EQ(CTextString("3.1").CutDecimals(4), "3.1");
  EXPECT_EQ(CTextString("42").CutDecimals(2), "42");

  CTextString d("abcdef");
  d.Delete(2, 2);
  EXPECT_EQ(d, "abef");
  // A count past the end is clipped to the text, and a start past the end, as in the next call,
  // changes nothing.
  d.Delete(3, 100);
  EXPECT_EQ(d, "abe");
  d.Delete(10, 1);
  EXPECT_EQ(d, "abe");
  // Source and target are the same object, so the text must survive being copied onto itself.
  d.Assign(d);
  EXPECT_EQ(d, "abe");
  // The cast gives the null a text pointer type; assigning it empties the string.
  d.Assign(static_cast<const char*>(nullptr));
  EXPECT_EQ(d, "");

  CTextString tr(" \t x y \r\n");
  // Unlike the blank functions above, this also strips tabs and line ends, but it keeps the space
  // inside the text.
  tr.Trim();
  EXPECT_EQ(tr, "x y");
}

// ---- state names -----------------------------------------------------------

TEST(StateNames, AlStatesAndBufferCut) {
  // States are looked up as whole values, not as bits: 5 is unknown although it is 1 plus 4. A
  // buffer that is too small cuts the name and still ends it, so size 4 gives "Saf" and size 1 an
  // empty text.
  struct Case {
    int state;
    std::size_t size;
    const char* text;
  } cases[] = {
      {0, 32, "Disconnected"}, {1, 32, "Initial"}, {2, 32, "PreOP"}, {3, 32, "Bootstrap"},
      {4, 32, "SafeOP"},       {8, 32, "OP"},      {5, 32, "Unknown State"}, {-1, 32, "Unknown State"},
      {4, 4, "Saf"},           {0, 1, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    // Filling the buffer first proves that the terminator comes from the function and not from
    // memory that happened to be zero.
    std::memset(buf, 'x', sizeof(buf));
    GetAlStateName(c.state, buf, c.size);
    EXPECT_STREQ(buf, c.text) << c.state << " size " << c.size;
  }
}

TEST(StateNames, MotionStates) {
  // The alarm code shows up only with state -1010, in hexadecimal without a prefix, so 0x2A prints
  // as 2A. Other negative states print as a signed decimal, which has to hold for INT32_MIN too,
  // whose magnitude does not fit in 32 bits.
  struct Case {
    std::int32_t state;
    std::uint32_t alarm;
    const char* text;
  } cases[] = {
      {-1010, 0x2A, "Servo Alarm:2A"}, {-5, 0, "Ctlr Error:-5"}, {0, 0, "Stop"},
      {1, 0, "in Accel"},              {2, 0, "in Work Speed"},  {3, 0, "in Decel"},
      {4, 0, "in Initial Speed"},      {5, 0, "Waitting INP"},   {10, 0, "Home Idling"},
      {14, 0, "Waitting"},             {6, 0, "Undefined"},      {INT32_MIN, 0, "Ctlr Error:-2147483648"},
  };
  for (const auto& c : cases) {
    char buf[64];
    GetMotStateName(c.state, c.alarm, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << c.state;
  }
  char tiny[6];
  // Six bytes leave room for five characters, so the text is cut before the alarm code.
  GetMotStateName(-1010, 0xABCDEF, tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "Servo");
}

// ---- paths -----------------------------------------------------------------

using PathFn = bool (*)(const char*, char*, std::size_t);

struct PathCase {
  const char* name;
  PathFn fn;
  const char* path;
  // The size the function is told. The real buffer has 64 bytes throughout, so small limits can be
  // tried freely.
  std::size_t size;
  bool ok;
  const char* out;
};

// A result that does not fit with its terminator is refused, not cut as the state names are: "abc"
// fails at size 3 and succeeds at 4. An empty result is refused too, which covers "dir\\",
// ".bashrc" as a title and the folder of "/a". Without a point the extension is the whole name,
// whereas the title fails.
TEST(Paths, SplittingBothSeparatorForms) {
  const PathCase cases[] = {
      {"name", GetFileNameOfPath, "c:\\dir\\file.txt", 64, true, "file.txt"},
      {"name", GetFileNameOfPath, "/a/b/c.log", 64, true, "c.log"},
      {"name", GetFileNameOfPath, "plain", 64, true, "plain"},
      {"name", GetFileNameOfPath, "", 64, false, ""},
      {"name", GetFileNameOfPath, "dir\\", 64, false, ""},
      {"name", GetFileNameOfPath, "/x/abc", 3, false, ""},
      {"name", GetFileNameOfPath, "/x/abc", 4, true, "abc"},
      {"ext", GetFileExtOfPath, "c:\\x\\TaviECAT.log", 64, true, "log"},
      {"ext", GetFileExtOfPath, "c:\\x\\README", 64, true, "README"},
      {"ext", GetFileExtOfPath, "a.tar.gz", 64, true, "gz"},
      {"ext", GetFileExtOfPath, "dir/name.", 64, false, ""},
      {"title", GetFileTitleOfPath, "c:\\x\\TaviECAT.log", 64, true, "TaviECAT"},
      {"title", GetFileTitleOfPath, "c:\\x\\README", 64, false, ""},
      {"title", GetFileTitleOfPath, "/home/.bashrc", 64, false, ""},
      {"title", GetFileTitleOfPath, "a.tar.gz", 64, true, "a.tar"},
      {"title", GetFileTitleOfPath, "abcdef.x", 6, false, ""},
      {"dir", GetDirOfPath, "c:\\x\\f.log", 64, true, "c:\\x"},
      {"dir", GetDirOfPath, "/tmp/a", 64, true, "/tmp"},
      {"dir", GetDirOfPath, "/a", 64, false, ""},
      {"dir", GetDirOfPath, "file", 64, false, ""},
      {"dir", GetDirOfPath, "/tmp/a", 4, false, ""},
  };
  for (const auto& c : cases) {
    char out[64] = "";
    EXPECT_EQ(c.fn(c.path, out, c.size), c.ok) << c.name << " of " << c.path;
    EXPECT_STREQ(out, c.out) << c.name << " of " << c.path;
  }
}

TEST(Paths, FileExistsWithWildcardsAndMakeDirTree) {
  tavitest::TempDir dir;
  ASSERT_TRUE(tavitest::WriteFile(dir.File("a.ini"), "x"));
  // Backslashes must become directory levels here; taken literally they would make one oddly named
  // folder. The cases below rely on this tree and on a.ini.
  EXPECT_EQ(MakeDirTree((dir.Path() + "\\m\\n\\o").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir.Path() + "/m/n/o"));
  EXPECT_EQ(MakeDirTree((dir.Path() + "/m/n/o").c_str()), 0);  // existing: fine

  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir.File("a.ini"), true},   {dir.File("*.ini"), true}, {dir.File("a?ini"), true},
      {dir.File("*.txt"), false},  {dir.File("m"), true},     {dir.File("missing"), false},
      {dir.File("m/n/*"), true},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path.c_str()), c.exists) << c.path;
  EXPECT_FALSE(FileExists(nullptr));
}

TEST(Paths, ModuleDirIsTheProgramsFolder) {
  // On Linux this link leads to the running executable, which gives the expected folder without
  // using the code under test.
  const std::string expected = fs::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(GetModuleDir(), expected);
  char buf[kMaxPathText];
  EXPECT_TRUE(GetModuleDir(buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf), expected);
  // Two bytes hold one character and the terminator. A folder that does not fit is reported as a
  // failure.
  char tiny[2];
  EXPECT_FALSE(GetModuleDir(tiny, sizeof(tiny)));
}

// The time itself is unpredictable, so only the shape is matched: milliseconds on request, then
// the compact and the slashed date. The first field of the slashed date may have a single digit,
// as it carries no leading zero.
TEST(Text, LocalTimeTextShapes) {
  EXPECT_TRUE(std::regex_match(FormatTimeText(true), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
  EXPECT_TRUE(std::regex_match(FormatTimeText(false), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(FormatDateText(true, false), std::regex(R"(\d{4}\d\d\d\d)")));
  EXPECT_TRUE(std::regex_match(FormatDateText(false, true), std::regex(R"([1-9]?\d/\d\d/\d\d)")));
}

// ---- autostart -------------------------------------------------------------

// Undoes the Desktop Entry escapes of one Exec value into its arguments.
std::vector<std::string> ParseExec(const std::string& value) {
  // Decoding takes two passes, and their order matters: first the escapes of the string value,
  // then the quoting of the arguments. A backslash inside a quoted argument is written as four;
  // the first pass leaves two and the second leaves one.
  std::string s;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      s += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      s += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool inQuotes = false;
  // Set by a quote, so that a quoted empty argument is still added although its text is empty.
  bool any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash escapes only inside quotes; outside them it falls through and is kept as an
    // ordinary character.
    if (inQuotes && c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
    } else if (c == '"') {
      inQuotes = !inQuotes;
      any = true;
    } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      // A doubled percent sign stands for one, since a single one starts a field code in an Exec
      // value.
      cur += '%';
      ++i;
    } else if (c == ' ' && !inQuotes) {
      // The test keeps a run of several spaces from producing empty arguments.
      if (any || !cur.empty()) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  // No space follows the last argument, so it is added here.
  if (any || !cur.empty()) args.push_back(cur);
  return args;
}

std::string ExecLine(const std::string& file) {
  std::string text = tavitest::ReadFile(file);
  // The leading line break ties the key to the start of a line, so a key that merely ends in
  // "Exec=" is not taken for it.
  std::size_t at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  // Searching from one past the match skips the line break that belongs to it. Without a later
  // one, substr clips the length to the end of the text.
  std::size_t end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

TEST(AutoRun, EntryIsWrittenQuotedAndRemoved) {
  // Declared first, so the environment is in place before the entry path is worked out and lasts
  // until the test ends.
  tavitest::IsolatedEnv env;
  const char* name = "TAVIBOXECATDAEMON_AUTORUN";
  const std::string entry = plat::AutostartEntryPath(name);

  EXPECT_FALSE(SetAutoRun(false, name, nullptr));  // nothing to remove
  EXPECT_FALSE(fs::exists(entry));
  // Switching on needs both a program and a name; leaving out either one is refused.
  EXPECT_FALSE(SetAutoRun(true, name, nullptr));
  EXPECT_FALSE(SetAutoRun(true, nullptr, "/bin/true"));

  // The second path gathers the characters that need escaping: a quote, a dollar sign, a backslash
  // and a percent sign.
  const std::string programs[] = {
      "/opt/Tavi Box/TaviBoxEcatDaemon",
      "/opt/we\"ird/$HOME/back\\slash/100%/TaviBoxEcatDaemon",
  };
  for (const std::string& program : programs) {
    ASSERT_TRUE(SetAutoRun(true, name, program.c_str())) << program;
    ASSERT_TRUE(fs::exists(entry));
    // A path given without quotes is one program, so it must come back as a single argument in
    // spite of its space. The second round also replaces the entry of the first without removing
    // it.
    EXPECT_EQ(ParseExec(ExecLine(entry)), std::vector<std::string>{program}) << ExecLine(entry);
  }
  // A text that opens with a quote is read as a command line instead, so the program and its
  // option become separate arguments.
  ASSERT_TRUE(SetAutoRun(true, name, "\"/opt/Tavi Box/daemon\" --show"));
  EXPECT_EQ(ParseExec(ExecLine(entry)), (std::vector<std::string>{"/opt/Tavi Box/daemon", "--show"}));

  EXPECT_TRUE(SetAutoRun(false, name, nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(SetAutoRun(false, name, nullptr));
}

TEST(Bracket, InterruptBracketAndHookNeverFail) {
  // The state handed out by the first call goes back into the second, so the pair must be used
  // together and in this order.
  const std::uint8_t saved = DisableInterrupts();
  EXPECT_EQ(saved, 0);
  RestoreInterrupts(saved);
  ReportErrorHook(3, -20210, 42);
  EXPECT_EQ(IsRunningOnWow64(), 0);
}

}  // namespace
