// The registry store: one file per key, escaped values, atomic replace.
#include "platform/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "support/test_env.h"

namespace {

// Exercises the registry functions in an isolated folder, checking both what they return and what
// ends up on disk. A test usually stores values with RegWriteValue and reads them back one by one
// or as a whole map. RegistryKeyPath then leads to the file behind the key, so that its bytes,
// mode or neighbours can be inspected, or damaged content put in its place. Most tests share this
// one key and rely on the fixture to start them with no key stored.
constexpr const char* kAdminKey = "SOFTWARE\\TAVRIDE\\BoxEcatMaster\\Administrator";

class RegistryTest : public ::testing::Test {
 protected:
  // Builds the expected root from the test folder instead of asking RegistryRoot(), so a wrong
  // root cannot be compared with itself.
  std::string Root() const { return m_env.Dir().Path() + "/registry"; }
  tavitest::IsolatedEnv m_env;
};

TEST_F(RegistryTest, KeyPathMapsBackslashesUnderTheRoot) {
  EXPECT_EQ(plat::RegistryRoot(), Root());
  EXPECT_EQ(plat::RegistryKeyPath(kAdminKey), Root() + "/SOFTWARE/TAVRIDE/BoxEcatMaster/Administrator.reg");
  // Without the variable the root falls back to the config folder. This comes last because it
  // moves the store for the rest of the test.
  unsetenv("TAVI_REGISTRY_DIR");
  EXPECT_EQ(plat::RegistryRoot(), m_env.ConfigDir() + "/TAVRIDE/registry");
}

TEST_F(RegistryTest, KeysCannotLeaveTheRoot) {
  // A key is refused if no piece is left after splitting ("" and "\") or if a piece is "." or
  // "..", wherever it stands. The path function reports this as an empty string, and a write to
  // the same key must fail too.
  for (const char* bad : {"", "\\", "..", "SOFTWARE\\..\\..\\etc", "a\\.\\b", "..\\x"}) {
    EXPECT_EQ(plat::RegistryKeyPath(bad), "") << bad;
    EXPECT_FALSE(plat::RegWriteValue(bad, "v", "x")) << bad;
  }
  EXPECT_EQ(plat::RegistryKeyPath("\\A\\\\B\\"), Root() + "/A/B.reg") << "empty pieces are skipped";
}

// Values that look like the file's own syntax round-trip byte for byte and
// never plant a second value.
TEST_F(RegistryTest, TrickyValuesRoundTripAndCannotPlantValues) {
  struct Case {
    const char* label;
    std::string name;
    std::string value;
  } cases[] = {
      {"newline planting", "Password", "x\nID=intruder"},
      {"carriage return", "ID", "a\rID=b\r\n"},
      {"equals signs", "ID", "=a=b="},
      {"backslashes", "Path", "c:\\dir\\\\n\\"},
      {"escape lookalikes", "Esc", "\\n\\r\\\\"},
      {"empty value", "Empty", ""},
      {"name with equals", "a=b", "c"},
      {"name with newline", "x\ny", "z"},
      {"trailing backslash", "T", "end\\"},
      {"non-ASCII bytes", "Bytes", std::string("\xff\x01\x7f\xc3\xa9", 5)},
      {"embedded NUL", "Nul", std::string("a\0b", 3)},
  };
  // Writes the whole table before reading anything back, so a value that spills into another entry
  // is noticed by the later reads.
  for (const Case& c : cases) {
    ASSERT_TRUE(plat::RegWriteValue(kAdminKey, c.name, c.value)) << c.label;
  }
  const auto all = plat::RegReadAll(kAdminKey);
  // Eleven cases give ten values, because "ID" is written twice.
  EXPECT_EQ(all.size(), std::size(cases) - 1) << "two cases share the name ID: the later one wins";
  for (const Case& c : cases) {
    std::string read;
    ASSERT_TRUE(plat::RegReadValue(kAdminKey, c.name, &read)) << c.label;
    // The carriage-return case was overwritten by the equals-signs case, so both rows expect the
    // later value.
    if (c.name == "ID") {
      EXPECT_EQ(read, "=a=b=") << c.label;
    } else {
      EXPECT_EQ(read, c.value) << c.label;
    }
  }
  EXPECT_EQ(all.count("intruder"), 0u);
  EXPECT_EQ(all.at("Password"), "x\nID=intruder");
  const std::string file = tavitest::ReadFile(plat::RegistryKeyPath(kAdminKey));
  // Counts raw newlines in the file. A newline inside a name or value has to be stored escaped,
  // otherwise ten values would take more than ten lines.
  std::size_t lines = 0;
  for (char ch : file) lines += ch == '\n';
  EXPECT_EQ(lines, all.size()) << "one line per value:\n" << file;
}

TEST_F(RegistryTest, ReadWriteDeleteAndMissing) {
  // The marker text shows that a failed read leaves the caller's string alone.
  std::string v = "untouched";
  EXPECT_FALSE(plat::RegReadValue(kAdminKey, "ID", &v)) << "no key yet";
  EXPECT_EQ(v, "untouched");
  EXPECT_TRUE(plat::RegReadAll(kAdminKey).empty());
  EXPECT_FALSE(plat::RegDeleteValue(kAdminKey, "ID"));

  ASSERT_TRUE(plat::RegWriteValue(kAdminKey, "ID", "admin"));
  ASSERT_TRUE(plat::RegWriteValue(kAdminKey, "Password", "$y$abc"));
  // Overwrites ID while Password sits in the same file; the reads below check that replacing or
  // deleting one value keeps the other.
  ASSERT_TRUE(plat::RegWriteValue(kAdminKey, "ID", "root"));
  EXPECT_FALSE(plat::RegReadValue(kAdminKey, "id", &v)) << "names are exact";
  ASSERT_TRUE(plat::RegReadValue(kAdminKey, "ID", &v));
  EXPECT_EQ(v, "root");
  EXPECT_FALSE(plat::RegDeleteValue(kAdminKey, "Missing"));
  EXPECT_TRUE(plat::RegDeleteValue(kAdminKey, "ID"));
  EXPECT_FALSE(plat::RegReadValue(kAdminKey, "ID", &v));
  ASSERT_TRUE(plat::RegReadValue(kAdminKey, "Password", &v));
  EXPECT_EQ(v, "$y$abc");
  EXPECT_FALSE(plat::RegReadValue("SOFTWARE\\Other", "Password", &v)) << "keys are separate files";
}

TEST_F(RegistryTest, FoldersArePrivateFilesArePrivateAndNoTemporaryIsLeft) {
  ASSERT_TRUE(plat::RegWriteValue(kAdminKey, "ID", "admin"));
  // The second write replaces an existing file, while the first had to create it, so a temporary
  // left by either path would show up in the listing below.
  ASSERT_TRUE(plat::RegWriteValue(kAdminKey, "ID", "again"));
  struct stat st {};
  for (const std::string& dir : {Root() + "/SOFTWARE", Root() + "/SOFTWARE/TAVRIDE/BoxEcatMaster"}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  const std::string file = plat::RegistryKeyPath(kAdminKey);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DIR* d = opendir((Root() + "/SOFTWARE/TAVRIDE/BoxEcatMaster").c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      ++entries;
      EXPECT_TRUE(n == "Administrator.reg" || n == "Administrator.reg.lock") << n;
    }
  }
  closedir(d);
  EXPECT_EQ(entries, 2) << "the key file and its update lock";
  ASSERT_EQ(stat((file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two processes write values of one key at the same time: every value of
// both arrives (each write is a read-modify-write under the key's lock).
TEST_F(RegistryTest, WritersInTwoProcessesLoseNothing) {
  constexpr int kValues = 100;
  // Returns 0 or 1 so that the same lambda serves as the child's exit code and as the parent's
  // result. The stem keeps the names apart: child0 to child99 and parent0 to parent99 make 200
  // values, and a lost update would lower that count.
  auto write = [](const char* stem) {
    for (int i = 0; i < kValues; ++i) {
      if (!plat::RegWriteValue(kAdminKey, stem + std::to_string(i), std::to_string(i))) return 1;
    }
    return 0;
  };
  platformtest::Child other;
  ASSERT_TRUE(other.Start([&](const platformtest::Child::Link&) { return write("child"); }));
  EXPECT_EQ(write("parent"), 0);
  EXPECT_EQ(other.WaitExit(60'000), 0);
  const auto values = plat::RegReadAll(kAdminKey);
  EXPECT_EQ(values.size(), 2u * kValues);
  EXPECT_EQ(values.count("child99"), 1u);
  EXPECT_EQ(values.count("parent0"), 1u);
}

TEST_F(RegistryTest, DamagedFilesAreReadDefensively) {
  const std::string file = plat::RegistryKeyPath(kAdminKey);
  // Creates the key's folders through the store; the seed value itself is gone once the file is
  // overwritten.
  ASSERT_TRUE(plat::RegWriteValue(kAdminKey, "seed", "1"));
  // Four values survive. The line without "=" and the blank line are skipped, the lone backslash
  // ending "back\" is dropped, an empty name is accepted, and the unknown escape in "a\qb" keeps
  // its letter, giving "aqb". The last line needs no newline.
  ASSERT_TRUE(tavitest::WriteFile(file, "no separator here\nID=ok\ntrailing=back\\\n\n=unnamed\nID2=a\\qb"));
  const auto all = plat::RegReadAll(kAdminKey);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at("ID"), "ok");
  EXPECT_EQ(all.at("trailing"), "back");
  EXPECT_EQ(all.at(""), "unnamed");
  EXPECT_EQ(all.at("ID2"), "aqb");

  // 2u << 20 is 2 MiB. A write has to merge with the values already there, so it must fail when
  // they cannot be read.
  ASSERT_TRUE(tavitest::WriteFile(file, std::string(2u << 20, 'x')));
  std::string v;
  EXPECT_FALSE(plat::RegReadValue(kAdminKey, "x", &v)) << "an oversized file is not read";
  EXPECT_FALSE(plat::RegWriteValue(kAdminKey, "ID", "new")) << "nor overwritten blindly";
}

}  // namespace
