// Start at log-on as an XDG autostart entry.
#include "platform/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

// An independent reader of an Exec value, as a desktop launcher reads it:
// first the string-value escapes, then quoting and "%%".
std::string UnescapeStringValue(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it stands.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    // A letter without a meaning of its own stands for itself, so a doubled backslash becomes one.
    // The file text "a\\"b" leaves here as "a\"b", which the quoting pass then reads as a"b.
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Appends the arguments to *args and returns false on an unterminated quote or a lone % outside
// quotes; arguments found before the failure stay in *args. inArg is kept apart from cur so that
// "" still counts as an argument, though it adds no characters.
bool ParseExec(const std::string& value, std::vector<std::string>* args) {
  const std::string s = UnescapeStringValue(value);
  std::string cur;
  bool inArg = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A run of spaces makes no empty arguments, because inArg is already false at the second one.
    if (c == ' ') {
      if (inArg) args->push_back(cur);
      cur.clear();
      inArg = false;
    } else if (c == '"') {
      inArg = true;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // The escaped character is stepped onto here, before the loop tests for a closing quote,
        // so \" adds a quote instead of ending the argument.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
        cur += s[i];
      }
      // i rests on the closing quote, and text directly after it continues the same argument.
      if (i >= s.size()) return false;  // unterminated quote
    } else if (c == '%') {
      if (i + 1 >= s.size() || s[i + 1] != '%') return false;  // a field code
      cur += '%';
      ++i;
      inArg = true;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args->push_back(cur);
  return true;
}

std::string ExecLine(const std::string& file) {
  // The leading newline ties the key to the start of a line; the match is 6 characters long, hence
  // at + 6 below.
  const std::size_t at = file.find("\nExec=");
  if (at == std::string::npos) return {};
  const std::size_t end = file.find('\n', at + 1);
  return file.substr(at + 6, end - at - 6);
}

// The expected texts carry both layers: back\slash gets two backslashes from quoting and four from
// the string-value escape. A percent sign is doubled but needs no quotes.
TEST(AutostartTest, ExecQuotingFollowsTheDesktopEntryRules) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/daemon", "/usr/bin/daemon"},
      {"--show", "--show"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"a\"b", "\"a\\\\\"b\""},    // \" inside quotes, then the backslash escaped again
      {"$HOME", "\"\\\\$HOME\""},
      {"back\\slash", "\"back\\\\\\\\slash\""},
      {"100%", "100%%"},
      {"a;b", "\"a;b\""},
      {"line\nbreak", "\"line\\nbreak\""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::DesktopExecQuote(c.arg), c.quoted) << c.arg;
}

// A round trip: what ParseExec reads back from the written file must equal argv, including the
// empty argument and shell characters.
TEST(AutostartTest, EnabledEntryRunsExactlyTheArgumentsGiven) {
  tavitest::IsolatedEnv env;
  const std::vector<std::string> argv = {
      "/opt/tavi dir/TaviBoxEcatDaemon", "--simulation", "", "a\"b", "$(rm -rf ~)", "`id`",
      "back\\slash", "50%", "tab\there", "new\nline", " leading", "x'y", "&&;|<>*?#~",
  };
  ASSERT_TRUE(plat::AutostartEnable("TaviBoxEcatDaemon", argv));
  EXPECT_TRUE(plat::AutostartIsEnabled("TaviBoxEcatDaemon"));
  const std::string path = plat::AutostartEntryPath("TaviBoxEcatDaemon");
  EXPECT_EQ(path, env.ConfigDir() + "/autostart/TaviBoxEcatDaemon.desktop");
  const std::string file = tavitest::ReadFile(path);
  EXPECT_EQ(file.rfind("[Desktop Entry]\n", 0), 0u) << file;
  EXPECT_NE(file.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(file.find("\nName=TaviBoxEcatDaemon\n"), std::string::npos);
  std::size_t lines = 0;
  for (char ch : file) lines += ch == '\n';
  // The group header, Type, Name and Exec; a raw newline from "new\nline" would make a fifth.
  EXPECT_EQ(lines, 4u) << "no argument can add a line:\n" << file;
  std::vector<std::string> parsed;
  ASSERT_TRUE(ParseExec(ExecLine(file), &parsed)) << ExecLine(file);
  EXPECT_EQ(parsed, argv);
}

TEST(AutostartTest, ACommentIsOneEscapedLineBeforeExec) {
  tavitest::IsolatedEnv env;
  ASSERT_TRUE(plat::AutostartEnable("Tavi", {"/bin/true"}, "Start it again\nto open; the \\ window"));
  const std::string file = tavitest::ReadFile(plat::AutostartEntryPath("Tavi"));
  EXPECT_EQ(file, "[Desktop Entry]\nType=Application\nName=Tavi\nComment=Start it again\\nto open; the \\\\ window\n"
                  "Exec=/bin/true\n");
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a".
  EXPECT_FALSE(plat::AutostartEnable("Tavi", {"/bin/true"}, std::string("a\0b", 3)));
}

TEST(AutostartTest, DisableDeletesAndReportsAMissingEntry) {
  tavitest::IsolatedEnv env;
  EXPECT_FALSE(plat::AutostartDisable("TaviBoxEcatDaemon")) << "nothing to delete";
  EXPECT_FALSE(plat::AutostartIsEnabled("TaviBoxEcatDaemon"));
  ASSERT_TRUE(plat::AutostartEnable("TaviBoxEcatDaemon", {"/bin/true"}));
  ASSERT_TRUE(plat::AutostartEnable("TaviBoxEcatDaemon", {"/bin/false"})) << "rewriting replaces";
  EXPECT_NE(tavitest::ReadFile(plat::AutostartEntryPath("TaviBoxEcatDaemon")).find("Exec=/bin/false\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(plat::AutostartEntryPath("TaviBoxEcatDaemon").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(plat::AutostartDisable("TaviBoxEcatDaemon"));
  EXPECT_FALSE(plat::AutostartIsEnabled("TaviBoxEcatDaemon"));
  EXPECT_FALSE(plat::AutostartDisable("TaviBoxEcatDaemon"));
}

TEST(AutostartTest, UnsafeValueNamesAndEmptyCommandsAreRefused) {
  tavitest::IsolatedEnv env;
  // The name becomes a file name, so one that is empty, a dot name or holds a slash gets no path.
  for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_EQ(plat::AutostartEntryPath(bad), "") << bad;
    EXPECT_FALSE(plat::AutostartEnable(bad, {"/bin/true"})) << bad;
    EXPECT_FALSE(plat::AutostartIsEnabled(bad)) << bad;
  }
  EXPECT_FALSE(plat::AutostartEnable("Tavi", {}));
  EXPECT_FALSE(plat::AutostartEnable("Tavi", {std::string("a\0b", 3)}));
  // "Tavi" is a valid name, so this shows that the two refused calls left no entry behind.
  EXPECT_FALSE(plat::AutostartIsEnabled("Tavi"));
}

}  // namespace
