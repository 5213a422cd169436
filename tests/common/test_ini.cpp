// The INI engine and CIni / CIniExt on real files in a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "common/Ini.h"
#include "common/IniFile.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Exercises INI reading, writing, the list helpers and the sequential reader, checking both the
// returned values and the exact bytes left on disk. Make puts a text into test.ini and returns its
// path, a CIni or CIniExt works on that path, and Text reads the file back for comparison. Tests
// that skip Make begin without a file, which is how file creation is checked. googletest
// constructs a new fixture object per test, so tests do not share a file. The pure text functions
// are tested with plain TEST and need no folder.
class IniTest : public ::testing::Test {
 protected:
  // Returning the path lets a test write the file and open it in one expression, as in CIni
  // ini(Make(...)). The file has to be written before the reads that depend on it.
  std::string Make(const std::string& text) {
    tavitest::WriteFile(m_path, text);
    return m_path;
  }
  // Reads from disk on each call, so a comparison shows what a write really stored and not what a
  // CIni object may hold in memory.
  std::string Text() const { return tavitest::ReadFile(m_path); }

  // Must stay declared before m_path: members are initialised in declaration order, and the
  // initialiser of m_path calls m_dir.File.
  tavitest::TempDir m_dir;
  std::string m_path = m_dir.File("test.ini");
};

// ---- reading semantics -----------------------------------------------------

TEST_F(IniTest, ReadsFollowTheProfileRules) {
  // Each line sets up one rule. The orphan key stands before any header, so no section name can
  // reach it, and [main] repeats [Main] in other case with a key that the first section lacks.
  Make("; a comment line\r\n"
       "orphan=before any section\r\n"
       "[Main]\r\n"
       "  Key One  =  spaced value  \r\n"
       "quoted=\"  keep inner  \"\r\n"
       "single='x'\r\n"
       "lonequote=\"abc\r\n"
       "twoquotes=\"\"a\"\"\r\n"
       "comment=5 ; trailing note\r\n"
       ";commented=1\r\n"
       "dup=first\r\n"
       "DUP=second\r\n"
       "empty=\r\n"
       "eq=a=b\r\n"
       "[main]\r\n"
       "late=from the duplicate section\r\n"
       "[Other]\r\n"
       "dup=other section\r\n");
  CIni ini(m_path);
  // "<absent>" is passed as the default, so a key that is missing can be told from one that is
  // present but empty: "empty" must give "" while "late" must give "<absent>".
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Main", "Key One", "spaced value"},   // blanks around names and values trimmed
      {"MAIN", "key one", "spaced value"},   // names compare without case
      {" Main ", " Key One ", "spaced value"},
      {"Main", "quoted", "  keep inner  "},  // one pair of quotes stripped
      {"Main", "single", "x"},
      {"Main", "lonequote", "\"abc"},
      {"Main", "twoquotes", "\"a\""},
      {"Main", "comment", "5 ; trailing note"},  // inline comments stay
      {"Main", ";commented", "<absent>"},
      {"Main", "dup", "first"},             // the first duplicate wins
      {"Main", "late", "<absent>"},         // the first duplicate section wins too
      {"Main", "empty", ""},
      {"Main", "eq", "a=b"},
      {"Other", "dup", "other section"},
      {"Main", "orphan", "<absent>"},
      {"Missing", "dup", "<absent>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.GetString(c.section, c.key, "<absent>"), c.expected) << c.section << "/" << c.key;
  }
  // A null section or key yields the default, an omitted default yields an empty string, and a
  // file that does not exist reads as if the key were missing.
  EXPECT_EQ(ini.GetString(nullptr, "dup", "def"), "def");
  EXPECT_EQ(ini.GetString("Main", nullptr, "def"), "def");
  EXPECT_EQ(ini.GetString("Main", "missing"), "");
  EXPECT_EQ(CIni(m_dir.File("nofile.ini")).GetString("Main", "dup", "def"), "def");
}

TEST_F(IniTest, LongValuesAreReadWhole) {
  // 5000 characters are far more than the small buffers below can take, so the same value shows
  // both the uncut std::string result and the cut made by GetStringInto.
  const std::string big(5000, 'v');
  Make("[S]\nbig=" + big + "\n");
  CIni ini(m_path);
  EXPECT_EQ(ini.GetString("S", "big"), big);
  // The size counts characters; the buffer holds one more for the terminator.
  char small[8];
  // Filled with 'x' so that a terminator found afterwards must come from the call. With size 7,
  // seven characters go to small[0] to small[6] and the terminator to small[7], the last byte of
  // the array.
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(ini.GetStringInto("S", "big", small, sizeof(small) - 1), 7u);
  EXPECT_STREQ(small, "vvvvvvv");
  char one[2];
  EXPECT_EQ(ini.GetStringInto("S", "big", one, 1), 1u);
  EXPECT_STREQ(one, "v");
  // Starts as 'x' with no terminator, so the empty string expected below proves that the call
  // wrote one.
  char none[1] = {'x'};
  EXPECT_EQ(ini.GetStringInto("S", "big", none, 0), 0u);
  EXPECT_STREQ(none, "") << "size 0 still terminates";
  // A null buffer asks for the length: the result is the full 5000, without the terminator and not
  // limited by the size of 0.
  EXPECT_EQ(ini.GetStringInto("S", "big", nullptr, 0), big.size());
}

TEST_F(IniTest, IntegerReads) {
  // The value of "long" has 70 digits, so it overflows 32 bits and also exceeds any short fixed
  // digit buffer.
  Make("[N]\nhex=0x1F\nneg=-5\nhuge=99999999999\nwhite=  42abc\nempty=\nletters=abc\n"
       "bin=1010\noct=17\nlong=" + std::string(70, '1') + "\n");
  CIni ini(m_path);
  // The default serves absent and empty values, not unreadable ones: "letters" in base 10 gives 0,
  // not 9. Reading stops at the first character that is no digit of the base, so 0x1F gives 31 in
  // base 16 but 0 in base 10, and 42abc gives 42. Values too large saturate at 4294967295, which
  // is -1 as a signed number. Base 8 reads 17 as 15, while the unsupported base 7 falls back to 10
  // and gives 17.
  struct Case {
    const char* key;
    std::int32_t def;
    int base;
    std::int32_t expected;
  } cases[] = {
      {"absent", 77, 10, 77}, {"empty", 77, 10, 77},   {"hex", 0, 16, 31},   {"hex", 0, 10, 0},
      {"neg", 0, 10, -5},     {"huge", 0, 10, -1},      // 4294967295 as signed
      {"white", 0, 10, 42},   {"letters", 9, 10, 0},    {"letters", 9, 16, 0xABC},
      {"bin", 0, 2, 10},      {"oct", 0, 8, 15},        {"oct", 0, 7, 17},  // base 7 reads base 10
      {"long", 0, 10, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.GetInt("N", c.key, c.def, c.base), c.expected) << c.key << " base " << c.base;
  }
  // The unsigned view of the same two values: the saturated one stays 4294967295, and -5 wraps to
  // 4294967296 - 5 = 4294967291.
  EXPECT_EQ(ini.GetUInt("N", "huge", 0, 10), 4294967295u);
  EXPECT_EQ(ini.GetUInt("N", "neg", 0, 10), 4294967291u);
}

TEST_F(IniTest, BoolDoubleAndCharReads) {
  Make("[B]\nyes=YES\ntrue=True\nfive=5\nzero=0\nno=no\nd=-12.375\nde=1.5e3\nc=xyz\nblank=\n");
  CIni ini(m_path);
  // The defaults are chosen opposite to the expected results, so a key that was not found would
  // fail the check. Words compare without case, and a number other than 0 is true.
  EXPECT_TRUE(ini.GetBool("B", "yes", false));
  EXPECT_TRUE(ini.GetBool("B", "true", false));
  EXPECT_TRUE(ini.GetBool("B", "five", false));
  EXPECT_FALSE(ini.GetBool("B", "zero", true));
  EXPECT_FALSE(ini.GetBool("B", "no", true));
  // An empty value counts as not set, so the default comes back; the double and character reads
  // below treat "blank" the same way.
  EXPECT_TRUE(ini.GetBool("B", "blank", true));
  EXPECT_DOUBLE_EQ(ini.GetDouble("B", "d", 0), -12.375);
  EXPECT_DOUBLE_EQ(ini.GetDouble("B", "de", 0), 1500.0);
  EXPECT_DOUBLE_EQ(ini.GetDouble("B", "blank", 2.5), 2.5);
  // The first character of the value is taken and the rest of "xyz" is ignored.
  EXPECT_EQ(ini.GetCharValue("B", "c", '?'), 'x');
  EXPECT_EQ(ini.GetCharValue("B", "blank", '?'), '?');
}

// The engine's own number reader against the C library's strtod (this test
// runs in the "C" locale), including texts out of the double range, where
// strtod saturates to HUGE_VAL or flushes to zero.
TEST(IniNumbers, DoubleTextsReadAsTheCLibraryReadsThem) {
  // The texts cover partial numbers and range limits. "1e" and "1e+" have no exponent digits and
  // read as 1, "0x" reads as 0, and "0x1.8p1" is 1.5 * 2 = 3. "123456789e300" is about 1.23e308
  // and still fits, while "9e308" exceeds the largest double. "4.9e-324" rounds to the smallest
  // denormal, but "2e-324" is less than half of it and becomes 0.
  const char* texts[] = {
      "0",         "-12.375",  "  +3.5",     "1.5e3",         "2.5E-3",      ".5",       "5.",
      "1e",        "1e+",      "12abc",      "0x1A",          "0x1.8p1",     "-0x10",    "0x",
      "abc",       "",         "+-5",        "--5",           "1e999",       "-1e999",   "1e-999",
      "-1e-999",   "123456789e300",          "0.000001e-320", "0x1p99999",   "0x1p-99999",
      "9e308",     "1.7976931348623157e308",  "4.9e-324",      "2e-324",
  };
  for (const char* t : texts) {
    // The expected value is computed by strtod at run time, so the table needs no results of its
    // own. The comparison below is exact, with no tolerance for rounding differences.
    const double expected = std::strtod(t, nullptr);
    const double got = IniStrToDouble(t);
    EXPECT_EQ(got, expected) << '"' << t << '"';
    // Negative zero equals positive zero under ==, so the sign needs its own check: "-1e-999"
    // underflows to -0.0 and must keep its sign.
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << '"' << t << '"';
  }
  // longInt is 1e400, too large for a double, and longFraction is 1e-401, too small for one. With
  // "e500" added the fraction becomes 1e-401 * 1e500 = 1e99, an ordinary number. A reader that
  // drops the late digit, or decides on underflow before applying the exponent, gets this case
  // wrong.
  const std::string longInt = "1" + std::string(400, '0');
  const std::string longFraction = "0." + std::string(400, '0') + "1";
  for (const std::string& t : {longInt, longFraction, "-" + longInt, longFraction + "e500"}) {
    // The message shows the first 8 characters, since the texts run to more than 400.
    EXPECT_EQ(IniStrToDouble(t.c_str()), std::strtod(t.c_str(), nullptr)) << t.substr(0, 8) << "...";
  }
}

// Sets a locale whose decimal point is a comma; when none is installed, one is
// compiled into the temporary folder (LOCPATH). False when neither works.
bool SetCommaLocale(const tavitest::TempDir& dir) {
  // setlocale returns null for a locale that is not installed and then changes nothing. The first
  // success leaves the whole process in that locale, so the caller has to restore it.
  for (const char* l : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, l) != nullptr) return true;
  }
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.Path() + "/de_DE.UTF-8' >/dev/null 2>&1";
  // localedef can exit with a non-zero status for mere warnings after it has written its output,
  // so a failed status is accepted when the compiled locale folder exists.
  if (std::system(cmd.c_str()) != 0 && !fs::exists(dir.Path() + "/de_DE.UTF-8")) return false;
  // Has to be set before setlocale, because the C library looks up LOCPATH at that moment to find
  // locales outside the system folder.
  setenv("LOCPATH", dir.Path().c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST_F(IniTest, NumbersIgnoreTheProcessLocale) {
  // Declared in the test body so that the folder with the compiled locale lasts as long as the
  // locale is in use.
  tavitest::TempDir localeDir;
  if (!SetCommaLocale(localeDir)) GTEST_SKIP() << "no locale with a decimal comma available";
  // Proves that the comma is in force. Without this check the test could pass in a locale with a
  // decimal point and show nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  CIni ini(Make("[D]\nx=3.25\n"));
  // A reader that follows the locale would stop at the point and return 3 instead of 3.25.
  EXPECT_DOUBLE_EQ(ini.GetDouble("D", "x", 0), 3.25);
  EXPECT_TRUE(ini.SetDouble("D", "y", 0.5, 2));
  EXPECT_EQ(ini.GetString("D", "y"), "0.50");
  EXPECT_TRUE(ini.AddDouble("D", "x", 1.0, 1));
  EXPECT_EQ(ini.GetString("D", "x"), "4.2");  // 4.25 rounded to one decimal (ties to even)
  // The locale and LOCPATH belong to the whole process, not to the fixture. Other tests, among
  // them the comparison with strtod, expect the "C" locale.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

// ---- writing semantics -----------------------------------------------------

TEST_F(IniTest, WritesReplaceInPlaceAndKeepEverythingElse) {
  // The sample holds what a careless rewrite would lose: a header comment, an inline comment, an
  // indented key with an empty value, and a blank line between sections.
  const std::string original =
      "; header comment\r\n"
      "[DEBUG LOGGING]\r\n"
      "LogFilePath=c:\\TaviECAT.log\r\n"
      "LogLevel=2 ;0-Disable, 1-Error Only\r\n"
      "  Exclude =\r\n"
      "\r\n"
      "[LIB_TUNES]\r\n"
      "SimulationMode=0\r\n";
  CIni ini(Make(original));

  // Section and key are found without regard to case. The whole line is then replaced, so the key
  // takes the spelling of the call and the inline comment on that line goes.
  ASSERT_TRUE(ini.SetString("debug logging", "loglevel", "4"));
  std::string expected = original;
  // 35 is the length of the line searched for, without its line end. Text is compared whole, so
  // any change elsewhere in the file would show as well.
  expected.replace(expected.find("LogLevel=2 ;0-Disable, 1-Error Only"), 35, "loglevel=4");
  EXPECT_EQ(Text(), expected);

  // A new key goes after the last line of its section, before the blank line.
  ASSERT_TRUE(ini.SetString("DEBUG LOGGING", "LogType", "1"));
  // The search finds the line end of "Exclude =" followed by the blank line. Adding 2 steps over
  // that first line end, so the new key lands directly below "Exclude =" and the blank line still
  // separates the sections.
  expected.insert(expected.find("\r\n\r\n[LIB_TUNES]") + 2, "LogType=1\r\n");
  EXPECT_EQ(Text(), expected);

  // A new section goes at the end of the file.
  ASSERT_TRUE(ini.SetString("NEW", "k", "v"));
  expected += "[NEW]\r\nk=v\r\n";
  EXPECT_EQ(Text(), expected);

  // Removing a key removes its line alone; removing a section removes it whole.
  ASSERT_TRUE(ini.RemoveKey("DEBUG LOGGING", "LogType"));
  ASSERT_TRUE(ini.RemoveSection("new"));
  // 11 is "LogType=1" with its 9 characters plus the two of the line end.
  expected.erase(expected.find("LogType=1\r\n"), 11);
  // Erases to the end of the string, which is right because [NEW] was the last section. What
  // remains is the original with the one replaced LogLevel line.
  expected.erase(expected.find("[NEW]"));
  EXPECT_EQ(Text(), expected);
}

TEST_F(IniTest, LineEndsFollowTheFile) {
  // An added line takes the line end the file already uses, and a last line without one is
  // completed first. Where the file has no line end to copy, as when it is new or holds "[A]"
  // alone, CRLF is used.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"lf file", "[A]\nx=1\n", "[A]\nx=1\ny=2\n"},
      {"crlf file", "[A]\r\nx=1\r\n", "[A]\r\nx=1\r\ny=2\r\n"},
      {"no final line end", "[A]\nx=1", "[A]\nx=1\ny=2\n"},
      {"new file", "", "[A]\r\ny=2\r\n"},
      {"section only", "[A]", "[A]\r\ny=2\r\n"},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps the cases apart. An empty "before" therefore means that no
    // file exists, not that an empty one does.
    fs::remove(m_path);
    if (!c.before.empty()) Make(c.before);
    ASSERT_TRUE(CIni(m_path).SetString("A", "y", "2")) << c.name;
    EXPECT_EQ(Text(), c.after) << c.name;
  }
}

TEST_F(IniTest, WritesCreateTheFileButNeverItsFolder) {
  // Three folder levels are missing. The check on "no", the outermost one, shows that the failed
  // write did not leave a part of the path behind.
  const std::string nested = m_dir.File("no/such/folder/x.ini");
  EXPECT_FALSE(CIni(nested).SetString("S", "k", "v"));
  EXPECT_FALSE(fs::exists(m_dir.File("no")));
  EXPECT_TRUE(CIni(m_path).SetString("S", "k", "v"));
  EXPECT_EQ(Text(), "[S]\r\nk=v\r\n");
}

TEST_F(IniTest, UnsafeWritesAreRefused) {
  CIni ini(Make("[S]\nk=v\n"));
  const std::string before = Text();
  // A line break inside a value would split it into two lines, and the second could then read as a
  // key or a header of its own.
  EXPECT_FALSE(ini.SetString("S", "k", "two\nlines"));
  EXPECT_FALSE(ini.SetString("S", "k", "cr\rhere"));
  // Lookups split a line at its first "=". A key named "a=b" would be stored as "a=b=v" and be
  // found again as key "a" with the value "b=v".
  EXPECT_FALSE(ini.SetString("S", "a=b", "v"));
  EXPECT_FALSE(ini.SetString("S", "", "v"));
  EXPECT_FALSE(ini.SetString("S]x", "k", "v"));
  EXPECT_FALSE(ini.SetString(nullptr, "k", "v"));
  EXPECT_FALSE(ini.SetString("S", nullptr, "v"));
  // A default-constructed CIni has no file path, so there is nothing to write to.
  EXPECT_FALSE(CIni().SetString("S", "k", "v"));
  // One comparison covers all refusals above: none of them may have touched the file.
  EXPECT_EQ(Text(), before);
  EXPECT_TRUE(ini.SetString("S", "k", nullptr));  // null writes an empty value
  EXPECT_EQ(Text(), "[S]\nk=\n");
}

TEST_F(IniTest, TypedWritesRoundTrip) {
  CIni ini(m_path);
  // Starts without a file, so the first write also creates the file and the section. Negative
  // numbers in base 16 are written as their 32-bit pattern, so -1 becomes FFFFFFFF.
  ASSERT_TRUE(ini.SetInt("T", "i", -42));
  ASSERT_TRUE(ini.SetInt("T", "h", -1, 16));
  ASSERT_TRUE(ini.SetUInt("T", "b", 10, 2));
  ASSERT_TRUE(ini.SetUInt("T", "o", 8, 8));
  ASSERT_TRUE(ini.SetDouble("T", "d", 1.0 / 3.0, 3));
  // With no digit count given, six decimals are written: "2.500000".
  ASSERT_TRUE(ini.SetDouble("T", "f", 2.5));
  ASSERT_TRUE(ini.SetBool("T", "flag", true));
  ASSERT_TRUE(ini.SetCharValue("T", "c", 'Z'));
  EXPECT_EQ(ini.GetString("T", "i"), "-42");
  EXPECT_EQ(ini.GetString("T", "h"), "FFFFFFFF");
  EXPECT_EQ(ini.GetString("T", "b"), "1010");
  EXPECT_EQ(ini.GetString("T", "o"), "10");
  EXPECT_EQ(ini.GetString("T", "d"), "0.333");
  EXPECT_EQ(ini.GetString("T", "f"), "2.500000");
  EXPECT_EQ(ini.GetString("T", "flag"), "1");
  EXPECT_EQ(ini.GetString("T", "c"), "Z");

  // The Add functions read the stored value, add to it and write the sum back: -42 + 50 = 8. The
  // base applies to both the read and the write, so the stored 1010 is 10, and 10 + 5 = 15 goes
  // back as 1111.
  ASSERT_TRUE(ini.AddInt("T", "i", 50));
  EXPECT_EQ(ini.GetInt("T", "i", 0), 8);
  ASSERT_TRUE(ini.AddUInt("T", "b", 5, 2));
  EXPECT_EQ(ini.GetString("T", "b"), "1111");
  // The digit count belongs to the write, not to the key: the value stored with six decimals is
  // now written with two.
  ASSERT_TRUE(ini.AddDouble("T", "f", 0.25, 2));
  EXPECT_EQ(ini.GetString("T", "f"), "2.75");
  ASSERT_TRUE(ini.ToggleBool("T", "flag"));
  EXPECT_FALSE(ini.GetBool("T", "flag", true));
  ASSERT_TRUE(ini.AppendToString("T", "c", "YX"));
  EXPECT_EQ(ini.GetString("T", "c"), "ZYX");
  // A null text is refused here, whereas SetString takes null as an empty value.
  EXPECT_FALSE(ini.AppendToString("T", "c", nullptr));
}

TEST_F(IniTest, HexBlocksPointsAndRects) {
  CIni ini(m_path);
  const unsigned char data[] = {0x00, 0x7F, 0xAB, 0xFF};
  // Each byte becomes two upper-case digits without separators, and the zero byte in front shows
  // that leading zeros are kept.
  ASSERT_TRUE(ini.SetHexBlock("H", "blk", data, sizeof(data)));
  EXPECT_EQ(ini.GetString("H", "blk"), "007FABFF");
  // Appends the first byte again, giving 007FABFF00. With a null buffer the next call returns the
  // number of bytes stored, 5.
  ASSERT_TRUE(ini.AppendHexBlock("H", "blk", data, 1));
  EXPECT_EQ(ini.GetHexBlock("H", "blk", nullptr, 0), 5u);
  unsigned char out[8] = {};
  // Offset 1 skips the first byte, so the four left are 7F, AB, FF and the appended 00, which
  // lands in out[3].
  EXPECT_EQ(ini.GetHexBlock("H", "blk", out, sizeof(out), 1), 4u);
  EXPECT_EQ(out[0], 0x7F);
  EXPECT_EQ(out[3], 0x00);
  // The count returned is what was copied, here limited by the buffer size of 2 and not by the 5
  // bytes stored.
  EXPECT_EQ(ini.GetHexBlock("H", "blk", out, 2, 0), 2u);
  EXPECT_EQ(ini.GetHexBlock("H", "blk", out, 8, 5), 0u);  // offset at the byte count
  EXPECT_FALSE(ini.SetHexBlock("H", "blk", nullptr, 4));

  // The first byte "00" is good and the second, "G1", is not. The whole block is rejected, so the
  // result is 0 and not 1.
  ASSERT_TRUE(ini.SetString("H", "bad", "00G1"));
  EXPECT_EQ(ini.GetHexBlock("H", "bad", out, 8), 0u);
  // Three digits make one whole byte, and the digit left over is not counted.
  ASSERT_TRUE(ini.SetString("H", "odd", "A1B"));
  EXPECT_EQ(ini.GetHexBlock("H", "odd", nullptr, 0), 1u);

  // Negative and large coordinates are used on purpose: 70000 does not fit in 16 bits, so a
  // narrower storage form would fail.
  ASSERT_TRUE(ini.SetPointValue("H", "pt", TIniPoint{-3, 70000}));
  TIniPoint pt = ini.GetPointValue("H", "pt", TIniPoint{1, 1});
  EXPECT_EQ(pt.x, -3);
  EXPECT_EQ(pt.y, 70000);
  ASSERT_TRUE(ini.SetRectValue("H", "rc", TIniRect{1, 2, 3, 4}));
  TIniRect rc = ini.GetRectValue("H", "rc", TIniRect{});
  EXPECT_EQ(rc.right, 3);
  EXPECT_EQ(rc.bottom, 4);
  // A block whose first 8 (16) bytes decode is taken; a shorter one gives the default.
  pt = ini.GetPointValue("H", "rc", TIniPoint{9, 9});
  EXPECT_EQ(pt.x, 1);
  EXPECT_EQ(pt.y, 2);
  // A point stores 8 bytes where a rectangle needs 16, so all fields come from the default and
  // none from the stored data.
  rc = ini.GetRectValue("H", "pt", TIniRect{5, 5, 5, 5});
  EXPECT_EQ(rc.left, 5);
  EXPECT_EQ(rc.bottom, 5);
  ASSERT_TRUE(ini.SetString("H", "short", "01000000020000"));  // 7 bytes
  EXPECT_EQ(ini.GetPointValue("H", "short", TIniPoint{9, 9}).x, 9);
}

// ---- lists, sections and keys ----------------------------------------------

std::vector<std::string> ListOf(const char* list) {
  std::vector<std::string> items;
  for (const char* s = list; *s != '\0'; s += std::strlen(s) + 1) items.emplace_back(s);
  return items;
}

// The count returned includes the terminator of each item but not the final one: "a", "b", "c"
// make 3 * 2 = 6. With 5 bytes of room, "abcdef" is cut to "abc": 3 characters, its terminator and
// the final terminator fill the buffer, and 4 is returned. A null delimiter works as a comma, and
// empty items are dropped.
TEST(IniLists, SplitToListCases) {
  struct Case {
    const char* text;
    const char* delimiter;
    bool trim;
    std::size_t size;
    std::vector<std::string> items;
    std::size_t used;
  } cases[] = {
      {"a,b,,c", ",", false, 64, {"a", "b", "c"}, 6},
      {" a , b ,c ", ",", true, 64, {"a", "b", "c"}, 6},
      {" a , b ", ",", false, 64, {" a ", " b "}, 8},
      {"a::b::c", "::", false, 64, {"a", "b", "c"}, 6},
      {"a,b", nullptr, false, 64, {"a", "b"}, 4},
      {"", ",", false, 64, {}, 0},
      {"abcdef,gh", ",", false, 5, {"abc"}, 4},  // cut to the room, later items dropped
      {"ab,cd,ef", ",", false, 6, {"ab", "c"}, 5},
  };
  for (const auto& c : cases) {
    char out[64];
    // The fill makes the check of out[c.used] meaningful, since a zero found there must have been
    // written by the call.
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(SplitToList(c.text, out, c.size, c.delimiter, c.trim), c.used) << c.text;
    EXPECT_EQ(ListOf(out), c.items) << c.text;
    EXPECT_EQ(out[c.used], '\0') << c.text;
    // The count stays below the size, so the final terminator at index used lies inside the buffer
    // even when items were cut.
    EXPECT_LT(c.used, c.size);
  }
  char out[16];
  // An empty delimiter splits nothing. The result is 10, the plain length of the text, without the
  // extra 1 per item that the split lists count.
  EXPECT_EQ(SplitToList("whole,text", out, sizeof(out), "", false), 10u);
  EXPECT_STREQ(out, "whole,text");
  // A null text and a buffer of size 0 both give 0.
  EXPECT_EQ(SplitToList(nullptr, out, sizeof(out), ",", false), 0u);
  EXPECT_EQ(SplitToList("a", out, 0, ",", false), 0u);
}

TEST(IniLists, TextHelpers) {
  EXPECT_EQ(UIntToIniText(10, 2), "1010");
  EXPECT_EQ(UIntToIniText(0, 2), "0");
  EXPECT_EQ(UIntToIniText(255, 16), "FF");
  EXPECT_EQ(UIntToIniText(8, 8), "10");
  EXPECT_EQ(UIntToIniText(4294967295u, 10), "4294967295");
  // In base 2 a negative number is shown as its 32-bit pattern, so -1 is 32 ones. Base 3 is not
  // supported and falls back to 10, where the sign is kept.
  EXPECT_EQ(IntToIniText(-1, 2), std::string(32, '1'));
  EXPECT_EQ(IntToIniText(-1, 3), "-1");
  // 0xF0 is 11110000 in binary. With a limit of 2 the expected text is the leading "11", not the
  // low digits "00".
  EXPECT_EQ(UIntToBase2Text(0xF0, 2), "11");
  EXPECT_EQ(ValidIniBase(7), 10);
  EXPECT_EQ(ValidIniBase(16), 16);
  EXPECT_TRUE(TextToBool("YES", false));
  EXPECT_TRUE(TextToBool("5", false));
  EXPECT_FALSE(TextToBool("0", true));
  EXPECT_FALSE(TextToBool("no", true));
  // Empty and null texts carry no answer, so the default is returned. "0" and "no" do carry one
  // and override a default of true.
  EXPECT_TRUE(TextToBool("", true));
  EXPECT_TRUE(TextToBool(nullptr, true));
  EXPECT_TRUE(IsSameTextNoCase("Abc", "aBC"));
  EXPECT_FALSE(IsSameTextNoCase("Abc", "aBD"));
  EXPECT_FALSE(IsSameTextNoCase(nullptr, "a"));
  // Must be an array and not a pointer to a literal, because the text is trimmed in place. The
  // blank inside "mid dle" stays.
  char white[] = " \t\r\nmid dle\n\r\t ";
  TrimWhiteText(white);
  EXPECT_STREQ(white, "mid dle");
  const char text[] = "abcdef";
  // The end pointer is exclusive: from index 1 up to but not including index 4 gives three
  // characters.
  EXPECT_EQ(CopyRange(text + 1, text + 4), "bcd");

  // The literal ends with an explicit zero and the compiler adds another, which together close the
  // last string and the list.
  const char list[] = "one\0two\0three\0";
  int count = 0;
  // The callback returns 1 for the first string and 0 for the second. A 0 stops the walk and
  // becomes the result, so "three" is not visited and count stays at 2.
  EXPECT_EQ(ForEachListString(list, [](const char*, void* c) { return ++*static_cast<int*>(c) < 2 ? 1 : 0; }, &count), 0);
  EXPECT_EQ(count, 2);
  char item[4];
  // The index starts at 0, so 2 is "three", and 3 lies beyond the end and gives false.
  EXPECT_TRUE(CIniExt::GetListItem(list, 2, item, sizeof(item)));
  EXPECT_STREQ(item, "thr");  // bounded
  EXPECT_FALSE(CIniExt::GetListItem(list, 3, item, sizeof(item)));
}

TEST_F(IniTest, ListValuesAndArrays) {
  CIni ini(Make("[L]\nnames= alpha , beta,, gamma \n"));
  char out[64];
  // The trimmed items need 6 + 5 + 6 = 17 bytes with their terminators, and the empty item between
  // the two commas is dropped. The null buffer below asks for that same size.
  EXPECT_EQ(ini.GetList("L", "names", out, sizeof(out), ",", true), 17u);
  EXPECT_EQ(ListOf(out), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(ini.GetList("L", "names", nullptr, 0, ",", true), 17u);
  std::vector<std::string> arr;
  // The vector form takes no trim argument here and still returns "gamma" without the blank that
  // precedes it in the file.
  EXPECT_EQ(ini.GetList("L", "names", arr, ","), 3u);
  EXPECT_EQ(arr[2], "gamma");

  // A count of -1 writes the whole vector and a null delimiter means a comma. A count beyond the
  // vector, such as 99 below, is limited to its 3 items.
  ASSERT_TRUE(ini.SetList("L", "joined", &arr, -1, nullptr));
  EXPECT_EQ(ini.GetString("L", "joined"), "alpha,beta,gamma");
  ASSERT_TRUE(ini.SetList("L", "two", &arr, 2, " | "));
  EXPECT_EQ(ini.GetString("L", "two"), "alpha | beta");
  ASSERT_TRUE(ini.SetList("L", "many", &arr, 99, ";"));
  EXPECT_EQ(ini.GetString("L", "many"), "alpha;beta;gamma");
  EXPECT_FALSE(ini.SetList("L", "none", nullptr, -1, ","));
}

TEST_F(IniTest, SectionAndKeyEnumeration) {
  // [one] repeats [One] in other case, so it is neither listed as a section nor searched for keys:
  // its z=9 must not turn up in the results below.
  CIni ini(Make("[One]\na=1\n b = 2 \n;c=3\nnoequals\n=novalue\nx=y=z\n[Two]\n[one]\nz=9\n"));
  std::vector<std::string> sections;
  EXPECT_EQ(ini.ListSections(sections), 2u);
  EXPECT_EQ(sections, (std::vector<std::string>{"One", "Two"}));
  char buf[64];
  // "One" and "Two" take 4 bytes each with their terminators. The final terminator is not part of
  // the 8 returned.
  EXPECT_EQ(ini.ListSections(buf, sizeof(buf)), 8u);
  EXPECT_EQ(ListOf(buf), sections);
  EXPECT_EQ(ini.ListSections(nullptr, 0), 10u);  // the size needed, two terminators included

  // When the list does not fit, the result is the size less 2, here 4, and the last two bytes are
  // both zero. A caller can recognise a cut list by that value.
  char small[6];
  EXPECT_EQ(ini.ListSections(small, sizeof(small)), 4u);  // truncated as the profile functions do
  EXPECT_EQ(small[4], '\0');
  EXPECT_EQ(small[5], '\0');
  // A buffer of exactly the strings and the final terminator counts as too
  // small as well; one byte more holds the whole list.
  char exact[9];
  EXPECT_EQ(ini.ListSections(exact, sizeof(exact)), sizeof(exact) - 2);
  EXPECT_EQ(exact[7], '\0');
  EXPECT_EQ(exact[8], '\0');
  char roomy[10];
  EXPECT_EQ(ini.ListSections(roomy, sizeof(roomy)), 8u);
  EXPECT_EQ(ListOf(roomy), sections);
  // Each number is the length of a line plus its terminator, 34 in all. A buffer of 35 therefore
  // reports 33, meaning truncated, and one of 36 reports the full 34.
  constexpr std::size_t kLinesTotal = 4 + 6 + 9 + 9 + 6;  // "a=1", "b = 2", "noequals", "=novalue", "x=y=z"
  char lineExact[kLinesTotal + 1];
  EXPECT_EQ(ini.ListKeyLines("One", lineExact, sizeof(lineExact)), sizeof(lineExact) - 2);
  char lineRoomy[kLinesTotal + 2];
  EXPECT_EQ(ini.ListKeyLines("One", lineRoomy, sizeof(lineRoomy)), kLinesTotal);

  std::vector<std::string> lines;
  ini.ListKeyLines("ONE", lines);
  // Whole lines are returned with outer blanks trimmed and inner ones kept, so " b = 2 " becomes
  // "b = 2". The comment line is left out, while lines without a key name stay in.
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "b = 2", "noequals", "=novalue", "x=y=z"}));
  std::vector<std::string> names;
  // Unlike the line list, this leaves out "noequals", which has no "=", and "=novalue", which has
  // no name. The size needed is 2 + 2 + 4 = 8.
  ini.ListKeyNames("one", names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "x=y"}));  // the name ends at the last "="
  EXPECT_EQ(ini.ListKeyNames("one", nullptr, 0), 8u);
  // Too small for the 8 bytes needed. The check asks just that the count stays inside the buffer
  // and that a terminator stands there.
  char keyBuf[5];
  std::size_t used = ini.ListKeyNames("one", keyBuf, sizeof(keyBuf));
  EXPECT_LT(used, sizeof(keyBuf));
  EXPECT_EQ(keyBuf[used], '\0');

  EXPECT_TRUE(ini.HasSection("two"));
  EXPECT_FALSE(ini.HasSection("three"));
  EXPECT_TRUE(ini.HasKey("One", "A"));
  EXPECT_FALSE(ini.HasKey("One", "c"));
  // HasKey reports a key holding exactly this text as absent, although the line is in the file.
  // The value must not be used for real data.
  ASSERT_TRUE(ini.SetString("One", "marker", "{63788286-AE30-4D6B-95DF-3B451C1C79F9}"));
  EXPECT_FALSE(ini.HasKey("One", "marker"));
}

TEST_F(IniTest, CopyAndMoveSectionsAndKeys) {
  CIni ini(Make("[Src]\na=1\nb=2\n\n[Dst]\nold=x\n"));
  const std::string before = Text();
  // The last argument set to true forbids overwriting, so copying to the existing "Dst" is
  // refused. A missing source and a copy onto itself are refused even when overwriting is allowed.
  EXPECT_FALSE(ini.CopySectionTo("Src", "SRC", false));  // the same name in other case
  EXPECT_FALSE(ini.CopySectionTo("Nope", "X", false));
  EXPECT_FALSE(ini.CopySectionTo("Src", "Dst", true));
  EXPECT_EQ(Text(), before);

  // The destination is replaced and not merged: old=x is gone and just the two source lines
  // remain.
  ASSERT_TRUE(ini.CopySectionTo("Src", "Dst", false));
  std::vector<std::string> lines;
  ini.ListKeyLines("Dst", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "b=2"}));

  ASSERT_TRUE(ini.MoveSectionTo("Src", "Moved", false));
  EXPECT_FALSE(ini.HasSection("Src"));
  EXPECT_EQ(ini.GetString("Moved", "b"), "2");

  // Keys follow the same rules as sections: no copy onto the same key in other case, none from a
  // missing key, and none over an existing key when the last argument is true.
  EXPECT_FALSE(ini.CopyKeyTo("Moved", "a", "moved", "A", false));  // the same key
  EXPECT_FALSE(ini.CopyKeyTo("Moved", "zz", "Dst", "zz", false));
  EXPECT_FALSE(ini.CopyKeyTo("Moved", "a", "Dst", "b", true));
  ASSERT_TRUE(ini.CopyKeyTo("Moved", "a", "Dst", "b", false));
  EXPECT_EQ(ini.GetString("Dst", "b"), "1");
  // [New] does not exist yet, so the move creates it. The value is 2 because the copy above
  // changed "b" in [Dst], not the one in [Moved].
  ASSERT_TRUE(ini.MoveKeyTo("Moved", "b", "New", "k", false));
  EXPECT_FALSE(ini.HasKey("Moved", "b"));
  EXPECT_EQ(ini.GetString("New", "k"), "2");
}

TEST_F(IniTest, FilePathAccessors) {
  CIni ini;
  EXPECT_EQ(ini.GetFilePath(nullptr, 0), 0u);
  EXPECT_STREQ(ini.SetFilePath("/some/where.ini"), "/some/where.ini");
  char buf[6];
  // Six bytes hold five characters and the terminator, and the count returned is what was copied.
  // With a null buffer it is the full length, 15.
  EXPECT_EQ(ini.GetFilePath(buf, sizeof(buf)), 5u);
  EXPECT_STREQ(buf, "/some");
  EXPECT_EQ(ini.GetFilePath(nullptr, 0), 15u);
  // Setting null clears the path and returns an empty string, not null.
  EXPECT_STREQ(ini.SetFilePath(nullptr), "");
}

// Line ends, headers and defaults as the profile functions treat them.
TEST_F(IniTest, LineEndsHeadersAndDefaultsFollowTheProfileRules) {
  // One file mixes lone CR, CRLF and LF line ends and finishes without any, so the splitting has
  // to be decided line by line.
  Make("[Old Mac]\rkey=cr only\rnext=2\r"
       "[a]b]\r\nin=last bracket\n"
       "[open\nopenkey=under a]b\n"
       "[ spaced ]  \nsp=1");
  CIni ini(m_path);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Old Mac", "key", "cr only"},  // a lone CR ends a line
      {"Old Mac", "next", "2"},
      {"a]b", "in", "last bracket"},   // the header ends at its last "]"
      {"a", "in", "<absent>"},
      {"a]b", "openkey", "under a]b"},  // "[open" is no header: its lines stay in [a]b]
      {"open", "openkey", "<absent>"},
      {"spaced", "sp", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.GetString(c.section, c.key, "<absent>"), c.expected) << c.section << "/" << c.key;
  }
  std::vector<std::string> sections;
  ini.ListSections(sections);
  EXPECT_EQ(sections, (std::vector<std::string>{"Old Mac", "a]b", "spaced"}));

  // Trailing blanks of a default are dropped, leading ones stay.
  EXPECT_EQ(ini.GetString("Old Mac", "missing", "  def \t "), "  def");
  char buf[16];
  // The trimmed default has one character, so 1 is returned and not the 4 characters passed in.
  EXPECT_EQ(ini.GetStringInto("Old Mac", "missing", buf, sizeof(buf) - 1, "x   "), 1u);
  EXPECT_STREQ(buf, "x");
  EXPECT_EQ(ini.GetString("Old Mac", "key", "ignored   "), "cr only");

  // A write keeps the lone CR line ends of the lines it does not touch.
  ASSERT_TRUE(ini.SetString("Old Mac", "next", "3"));
  // 29 characters are the first three lines with their CRs: 10 + 12 + 7.
  EXPECT_EQ(Text().substr(0, 29), "[Old Mac]\rkey=cr only\rnext=3\r");

  CIniExt ext(m_path);
  ASSERT_TRUE(ext.OpenFile());
  ASSERT_TRUE(ext.FindSection("Old Mac"));
  char line[2048];
  ASSERT_TRUE(ext.ReadNextLine(line, sizeof(line)));
  EXPECT_STREQ(line, "key=cr only");
  ASSERT_TRUE(ext.ReadNextLine(line, sizeof(line)));
  EXPECT_STREQ(line, "next=3");
  // The next header, [a]b], ends the section. The reader remembers it, so the call below can still
  // return its name.
  EXPECT_FALSE(ext.ReadNextLine(line, sizeof(line)));
  ASSERT_TRUE(ext.ReadNextSectionName(line, sizeof(line)));
  EXPECT_STREQ(line, "a");  // the sequential reader stops at the first "]"
}

// ---- the sequential reader -------------------------------------------------

TEST_F(IniTest, SequentialReaderWalksSectionsAndLines) {
  // The first section mixes an indented line with a note, a comment line, a blank line and a line
  // of 3005 characters. The second header is indented and has blanks inside its brackets.
  Make("[First]\n"
       "  alpha = 1 ; note\n"
       "; whole comment\n"
       "\n"
       "beta=" + std::string(3000, 'b') + "\n"
       "  [ Second ]\n"
       "gamma=3\n");
  CIniExt ext(m_path);
  char line[2048];
  // Reading before OpenFile fails instead of opening the file by itself.
  EXPECT_FALSE(ext.ReadNextLine(line, sizeof(line)));  // closed
  ASSERT_TRUE(ext.OpenFile());
  ASSERT_TRUE(ext.FindSection("First"));
  ASSERT_TRUE(ext.ReadNextLine(line, sizeof(line)));
  // The indent, the note and the blank before the note are all gone. The comment line and the
  // empty line that follow are skipped by the next call.
  EXPECT_STREQ(line, "alpha = 1");
  ASSERT_TRUE(ext.ReadNextLine(line, sizeof(line)));
  EXPECT_EQ(std::strlen(line), CIniExt::kMaxLine);  // a long line is cut
  // The unread rest of the cut line is thrown away and does not come back as a line of its own.
  EXPECT_FALSE(ext.ReadNextLine(line, sizeof(line)));  // the section ends
  char name[16];
  // The header that ended the previous read is returned here, so a caller can alternate between
  // reading lines to the end and asking for the next name.
  ASSERT_TRUE(ext.ReadNextSectionName(name, sizeof(name)));
  EXPECT_STREQ(name, " Second ");  // not trimmed
  char tiny[4];
  ASSERT_TRUE(ext.ReadNextLine(tiny, sizeof(tiny)));  // the size is honoured
  EXPECT_STREQ(tiny, "gam");
  // "gamma=3" was cut to "gam", and its rest is gone here too, so the section has no more lines.
  EXPECT_FALSE(ext.ReadNextLine(line, sizeof(line)));

  // The stream stood at its end, so a search has to start again from the top of the file. Blanks
  // around the name are ignored on both sides, but case is not, unlike in CIni.
  ASSERT_TRUE(ext.FindSection("  Second  "));
  ASSERT_TRUE(ext.ReadNextLine(line, sizeof(line)));
  EXPECT_STREQ(line, "gamma=3");
  EXPECT_FALSE(ext.FindSection("second"));  // case-sensitive
  EXPECT_TRUE(ext.IsSectionLine("  [x]"));
  EXPECT_FALSE(ext.IsSectionLine("[x"));
  ASSERT_TRUE(ext.FindSection("First"));
  char shortName[4];
  EXPECT_FALSE(ext.ReadNextSectionName(shortName, sizeof(shortName)));  // no "]" within the room
  EXPECT_TRUE(ext.CloseFile());
  EXPECT_FALSE(ext.IsFileOpen());
  // The very same kind of text is a header while the file is open, but with the file closed the
  // answer is false.
  EXPECT_FALSE(ext.IsSectionLine("[x]"));

  EXPECT_EQ(ext.CheckStream("x"), 0) << "closed";
  ASSERT_TRUE(ext.OpenFile());
  ASSERT_TRUE(ext.FindSection("First"));
  EXPECT_EQ(ext.CheckStream(nullptr), 0) << "open";
  // CheckStream must not consume input: the first line of the section is still the next one read.
  ASSERT_TRUE(ext.ReadNextLine(line, sizeof(line)));
  EXPECT_STREQ(line, "alpha = 1") << "the stream has not moved";
  ext.CloseFile();

  char cut[] = "value ; comment";
  // Cuts at the semicolon alone and leaves the blank before it, whereas ReadNextLine trims that
  // blank as well.
  CIniExt::CutComment(cut);
  EXPECT_STREQ(cut, "value ");
}

// The client library writes the same file from its own process: two
// processes writing 300 keys each lose none of them.
TEST_F(IniTest, WritersInTwoProcessesLoseNothing) {
  constexpr int kKeys = 300;
  // Creates the file, section and one extra key before the processes split, so neither writer has
  // to create them.
  CIni(Make("[S]\n")).SetString("S", "seed", "0");
  // Returns 0 or 1 so that the child can use the result directly as its exit status. Each process
  // builds its own CIni and shares nothing but the file.
  auto write = [this](const char* stem) {
    CIni ini(m_path);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = stem + std::to_string(i);
      if (!ini.SetString("S", key.c_str(), key.c_str())) return 1;
    }
    return 0;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running exit handlers, flushing copied output buffers or
  // destroying the fixture that owns the temporary folder. Returning instead would make the child
  // carry on with the remaining tests.
  if (child == 0) _exit(write("child"));
  EXPECT_EQ(write("parent"), 0);
  int status = 0;
  // The child must have finished before the keys are counted, or a key still to be written would
  // look like a lost one.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> keys;
  CIni(m_path).ListKeyNames("S", keys);
  // 300 keys from each process and the seed make 601. A write that started from an old copy of the
  // file would drop keys of the other process and lower the count.
  EXPECT_EQ(keys.size(), 2u * kKeys + 1);
  EXPECT_EQ(CIni(m_path).GetString("S", "child299"), "child299");
  EXPECT_EQ(CIni(m_path).GetString("S", "parent0"), "parent0");
}

// A link is written through to its target; a read-only file is not replaced.
TEST_F(IniTest, WritesFollowLinksAndLeaveReadOnlyFilesAlone) {
  Make("[S]\r\na=1\r\n");
  const std::string link = m_dir.File("link.ini");
  // The target is relative, so it is resolved from the folder of the link, where test.ini lies.
  ASSERT_EQ(symlink("test.ini", link.c_str()), 0);
  ASSERT_TRUE(CIni(link).SetString("S", "b", "2"));
  struct stat st {};
  // lstat describes the link itself; stat would follow it and could not show whether the link had
  // been replaced by a plain file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(Text(), "[S]\r\na=1\r\nb=2\r\n");

  // Renaming a new file over an old one needs write access to the folder, not to the old file. The
  // mode of the file therefore has to be respected by the writer itself, also when it is reached
  // through the link.
  ASSERT_EQ(chmod(m_path.c_str(), 0444), 0);
  CIni ini(m_path);
  EXPECT_FALSE(ini.SetString("S", "a", "changed"));
  EXPECT_FALSE(ini.RemoveKey("S", "a"));
  EXPECT_FALSE(CIni(link).SetString("S", "c", "3"));
  EXPECT_EQ(Text(), "[S]\r\na=1\r\nb=2\r\n");
  EXPECT_EQ(ini.GetString("S", "a"), "1") << "reading still works";
}

TEST_F(IniTest, ConcurrentWritersInOneProcessLoseNothing) {
  CIni(Make("[S]\n")).SetString("S", "seed", "0");
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own CIni on the same path, so any lock kept inside one object could not
    // protect the file. The thread number in the key keeps the names distinct, as in k2_7.
    threads.emplace_back([this, t]() {
      CIni ini(m_path);
      for (int k = 0; k < kKeys; ++k) {
        ini.SetInt("S", ("k" + std::to_string(t) + "_" + std::to_string(k)).c_str(), k);
      }
    });
  }
  // All writers must have ended before the file is read back.
  for (auto& th : threads) th.join();
  CIni ini(m_path);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      // The stored values run from 0 to 24, so the default of -1 marks a lost key without being
      // mistaken for a value.
      EXPECT_EQ(ini.GetInt("S", ("k" + std::to_string(t) + "_" + std::to_string(k)).c_str(), -1), k);
    }
  }
}

}  // namespace
