// Administrator passwords as salted slow hashes.
#include "platform/password_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// VerifyPassword gets only the password and the stored text, so two differently salted hashes of
// one password must each verify on their own.
TEST(PasswordHashTest, HashesVerifyAndAreSaltedPerValue) {
  const std::string pw = "quillfernboxy";
  const std::string h1 = plat::HashPassword(pw);
  const std::string h2 = plat::HashPassword(pw);
  ASSERT_FALSE(h1.empty());
  EXPECT_EQ(h1.rfind("$y$", 0), 0u) << h1;
  EXPECT_NE(h1, h2) << "a fresh salt every time";
  EXPECT_EQ(h1.find(pw), std::string::npos);
  EXPECT_TRUE(plat::LooksHashed(h1));
  for (const std::string& h : {h1, h2}) {
    EXPECT_TRUE(plat::VerifyPassword(pw, h));
    // One character short, one too many, a changed case and nothing at all: a match on a prefix or
    // one that ignored case would let one of these through.
    for (const std::string& wrong : {std::string("quillfernbox"), std::string("quillfernboxyy"),
                                     std::string("Quillfernboxy"), std::string()}) {
      EXPECT_FALSE(plat::VerifyPassword(wrong, h)) << wrong;
    }
  }
}

TEST(PasswordHashTest, EmptyAndUnusualPasswordsWork) {
  for (const std::string& pw : {std::string(), std::string("pa ss=\\\n\"'"), std::string(300, 'x'),
                                std::string("\xc3\xa9\xe2\x82\xac")}) {
    const std::string h = plat::HashPassword(pw);
    ASSERT_FALSE(h.empty());
    EXPECT_TRUE(plat::VerifyPassword(pw, h));
    // For the 300-character password this tries 301 characters, which would verify if the input
    // were cut at 300 or earlier.
    EXPECT_FALSE(plat::VerifyPassword(pw + "x", h));
  }
}

// A password with a NUL would be cut short by the hash function, which would
// let its prefix log in: it is refused instead.
TEST(PasswordHashTest, EmbeddedNulIsRefused) {
  // The length 7 keeps the bytes after the NUL; built from the literal alone, the string would end
  // at abc.
  const std::string withNul("abc\0def", 7);
  EXPECT_EQ(plat::HashPassword(withNul), "");
  const std::string h = plat::HashPassword("abc");
  EXPECT_FALSE(plat::VerifyPassword(withNul, h));
}

TEST(PasswordHashTest, ClearTextAndDamagedFormsAreNotTakenForHashes) {
  struct Case {
    std::string stored;
    bool hashed;
  } cases[] = {
      {"quillfernboxy", false},
      {"", false},
      {"$", false},
      {"$money$", false},
      {"*0", false},
      {plat::HashPassword("x"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::LooksHashed(c.stored), c.hashed) << c.stored;
    if (!c.hashed) {
      // Each text is offered as its own password, so a fall-back to comparing clear text would
      // show up here.
      EXPECT_FALSE(plat::VerifyPassword(c.stored, c.stored)) << c.stored;
    }
  }
}

TEST(PasswordHashTest, ConstantTimeEqualsIsPlainEquality) {
  // The unequal pairs differ in a byte, in length either way round, or by a trailing NUL that a C
  // string comparison would miss.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"a", "a", true},        {"a", "b", false},
      {"abc", "ab", false},   {"ab", "abc", false},    {"", "x", false},
      {std::string("a\0", 2), "a", false},             {std::string(1000, 'z'), std::string(1000, 'z'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::ConstantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
