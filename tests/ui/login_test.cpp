// The administrator login and the credential update, driven through the real
// dialog against the real registry store in a temporary folder.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "common/LibCfg.h"
#include "platform/password_hash.h"
#include "platform/registry.h"
#include "ui/AdminCredentials.h"
#include "ui/LoginDlg.h"
#include "ui_support.h"

namespace {

using uitest::CScriptedPrompt;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::EnsureQtApp(); }

  static void Store(const char* id, const char* password) {
    if (id != nullptr) {
      ASSERT_TRUE(plat::RegWriteValue(kAdminRegKey, kAdminRegId, id));
    }
    if (password != nullptr) {
      ASSERT_TRUE(plat::RegWriteValue(kAdminRegKey, kAdminRegPassword, password));
    }
  }
  static std::string Stored(const char* name) {
    std::string value;
    return plat::RegReadValue(kAdminRegKey, name, &value) ? value : std::string("<missing>");
  }

  // Types ASCII text key by key; other text (which the test's key map cannot
  // send) goes in as the edit's input.
  static void Type(QLineEdit* edit, const QString& text) {
    bool ascii = true;
    for (QChar ch : text) ascii = ascii && ch.unicode() < 0x80;
    if (ascii) {
      QTest::keyClicks(edit, text);
    } else {
      edit->insert(text);
    }
  }

  // One try in the dialog: answers whether it ended accepted, and whether it is
  // still open afterwards.
  struct TTry {
    bool accepted;
    bool stillOpen;
  };
  TTry Try(CLoginDlg& dlg, const QString& id, const QString& password, bool useEnter = false) {
    if (!dlg.isVisible()) dlg.show();
    dlg.IdEdit()->clear();
    dlg.PasswordEdit()->clear();
    Type(dlg.IdEdit(), id);
    Type(dlg.PasswordEdit(), password);
    if (useEnter) {
      QTest::keyClick(dlg.PasswordEdit(), Qt::Key_Return);
    } else {
      QTest::mouseClick(dlg.LoginButton(), Qt::LeftButton);
    }
    return {dlg.result() == QDialog::Accepted && !dlg.isVisible(), dlg.isVisible()};
  }

  TTry Login(const QString& id, const QString& password) {
    m_creds.LoadCredentials();
    CLoginDlg dlg(m_creds, nullptr);
    return Try(dlg, id, password);
  }

  tavitest::IsolatedEnv m_env;
  CScriptedPrompt m_prompt;
  CAdminCredentials m_creds{"quillfernboxy"};
};

// Each case: what the store holds, what is typed, and what the dialog says.
struct TVerifyCase {
  const char* name;
  const char* storedId;        // nullptr: no value
  const char* storedPassword;  // nullptr: no value; stored as given (clear text)
  const char* typedId;
  const char* typedPassword;
  bool accepted;
  const char* message;  // nullptr: none
};

const TVerifyCase kVerifyCases[] = {
    {"empty store takes the default", nullptr, nullptr, "quillfernboxy", "quillfernboxy", true, nullptr},
    {"default refused once a pair is stored", "admin", "secret", "quillfernboxy", "quillfernboxy",
     false, CLoginDlg::kWrongIdText},
    {"ID compared with case", "admin", "secret", "Admin", "secret", false, CLoginDlg::kWrongIdText},
    {"wrong ID told before the password", "admin", "secret", "root", "wrong", false,
     CLoginDlg::kWrongIdText},
    {"wrong password", "admin", "secret", "admin", "Secret", false, CLoginDlg::kWrongPasswordText},
    {"password longer than the ID", "ab", "a much longer password than the id", "ab",
     "a much longer password than the id", true, nullptr},
    {"missing password value takes the default", "admin", nullptr, "admin", "quillfernboxy", true,
     nullptr},
    {"missing ID value takes the default", nullptr, "secret", "quillfernboxy", "secret", true, nullptr},
};

TEST_F(LoginTest, VerifyModeAcceptsOnlyTheStoredPairAndTellsWhatIsWrong) {
  for (const TVerifyCase& c : kVerifyCases) {
    SCOPED_TRACE(c.name);
    plat::RegDeleteValue(kAdminRegKey, kAdminRegId);
    plat::RegDeleteValue(kAdminRegKey, kAdminRegPassword);
    Store(c.storedId, c.storedPassword);
    m_prompt.Clear();
    const TTry result = Login(QString::fromUtf8(c.typedId), QString::fromUtf8(c.typedPassword));
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.stillOpen, !c.accepted);
    if (c.message == nullptr) {
      EXPECT_TRUE(m_prompt.Boxes().empty());
    } else {
      ASSERT_EQ(m_prompt.Boxes().size(), 1u);
      EXPECT_EQ(m_prompt.Boxes()[0].text.toStdString(), c.message);
      EXPECT_EQ(m_prompt.Boxes()[0].buttons, EMsgButtons::Ok);
    }
    // Whatever was missing has been written back, never as clear text.
    EXPECT_NE(Stored(kAdminRegId), "<missing>");
    if (c.storedPassword == nullptr) {
      EXPECT_TRUE(plat::LooksHashed(Stored(kAdminRegPassword)));
    }
  }
}

TEST_F(LoginTest, FirstStartWritesTheDefaultPairWithAHashedPassword) {
  ASSERT_TRUE(Login("quillfernboxy", "quillfernboxy").accepted);
  EXPECT_EQ(Stored(kAdminRegId), "quillfernboxy");
  const std::string stored = Stored(kAdminRegPassword);
  EXPECT_TRUE(plat::LooksHashed(stored)) << stored;
  EXPECT_EQ(stored.find("quillfernboxy"), std::string::npos);
  EXPECT_TRUE(plat::VerifyPassword("quillfernboxy", stored));
  // A second login reads the hashed form back and still accepts the pair.
  EXPECT_TRUE(Login("quillfernboxy", "quillfernboxy").accepted);
}

TEST_F(LoginTest, ClearTextPasswordIsAcceptedOnceAndRewrittenHashed) {
  Store("admin", "legacy-secret");
  // A wrong password leaves the clear-text value as it is.
  EXPECT_FALSE(Login("admin", "legacy").accepted);
  EXPECT_EQ(Stored(kAdminRegPassword), "legacy-secret");

  ASSERT_TRUE(Login("admin", "legacy-secret").accepted);
  const std::string stored = Stored(kAdminRegPassword);
  EXPECT_TRUE(plat::LooksHashed(stored)) << stored;
  EXPECT_TRUE(plat::VerifyPassword("legacy-secret", stored));
  EXPECT_EQ(Stored(kAdminRegId), "admin");
  // From now on the hashed form is checked.
  EXPECT_TRUE(Login("admin", "legacy-secret").accepted);
  EXPECT_FALSE(Login("admin", "legacy-secreT").accepted);
  EXPECT_EQ(m_prompt.Texts().back().toStdString(), CLoginDlg::kWrongPasswordText);
}

TEST_F(LoginTest, UpdateReplacesThePairAndTheOldPairFailsAfterwards) {
  struct TUpdateCase {
    const char* newId;
    const char* newPassword;
  };
  const TUpdateCase cases[] = {{"operator", "n3w pässwörd"}, {"", ""}, {"admin2", "x"}};
  std::string oldId = "quillfernboxy";
  std::string oldPassword = "quillfernboxy";
  for (const TUpdateCase& c : cases) {
    SCOPED_TRACE(c.newId);
    ASSERT_TRUE(Login(QString::fromStdString(oldId), QString::fromStdString(oldPassword)).accepted);
    CLoginDlg update(m_creds, nullptr);
    update.m_nMode = CLoginDlg::MODE_UPDATE;
    const TTry result = Try(update, QString::fromUtf8(c.newId), QString::fromUtf8(c.newPassword), true);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(Stored(kAdminRegId), c.newId);
    EXPECT_TRUE(plat::LooksHashed(Stored(kAdminRegPassword)));
    EXPECT_TRUE(plat::VerifyPassword(c.newPassword, Stored(kAdminRegPassword)));

    m_prompt.Clear();
    EXPECT_FALSE(Login(QString::fromStdString(oldId), QString::fromStdString(oldPassword)).accepted);
    ASSERT_EQ(m_prompt.Boxes().size(), 1u);
    EXPECT_TRUE(Login(QString::fromUtf8(c.newId), QString::fromUtf8(c.newPassword)).accepted);
    oldId = c.newId;
    oldPassword = c.newPassword;
  }
}

TEST_F(LoginTest, UpdateThatCannotBeWrittenIsReportedAndKeepsTheOldPair) {
  Store("admin", nullptr);
  m_creds.LoadCredentials();
  ASSERT_EQ(m_creds.Check("admin", "quillfernboxy"), ELoginCheck::Accepted);
  const std::string goodRoot = std::getenv("TAVI_REGISTRY_DIR");
  const std::string blocker = m_env.Dir().File("not-a-folder");
  ASSERT_TRUE(tavitest::WriteFile(blocker, "x"));
  setenv("TAVI_REGISTRY_DIR", (blocker + "/registry").c_str(), 1);

  CLoginDlg update(m_creds, nullptr);
  update.m_nMode = CLoginDlg::MODE_UPDATE;
  const TTry result = Try(update, "intruder", "new");
  EXPECT_FALSE(result.accepted);
  EXPECT_TRUE(result.stillOpen);
  ASSERT_EQ(m_prompt.Boxes().size(), 1u);
  EXPECT_EQ(m_prompt.Boxes()[0].text.toStdString(), CLoginDlg::kSaveFailedText);
  // The copy keeps the old pair: nothing was changed that was not saved.
  EXPECT_EQ(m_creds.Check("intruder", "new"), ELoginCheck::WrongId);
  EXPECT_EQ(m_creds.Check("admin", "quillfernboxy"), ELoginCheck::Accepted);

  setenv("TAVI_REGISTRY_DIR", goodRoot.c_str(), 1);
  EXPECT_EQ(Stored(kAdminRegId), "admin");
  EXPECT_TRUE(plat::VerifyPassword("quillfernboxy", Stored(kAdminRegPassword)));
  // Once the store can be written again the same dialog saves the pair.
  EXPECT_TRUE(Try(update, "intruder", "new").accepted);
  EXPECT_EQ(Stored(kAdminRegId), "intruder");
}

// The default credential is read from the settings file at run time; the
// credentials of the main window (default-constructed) follow it.
TEST_F(LoginTest, DefaultCredentialIsTakenFromTheSettingsFile) {
  struct TSettingCase {
    const char* name;
    const char* settingsFile;  // nullptr: no file at all
    const char* expected;
  };
  const TSettingCase cases[] = {
      {"no settings file", nullptr, "quillfernboxy"},
      {"no ADMINISTRATOR section", "[CONTROL_MSG_COMM]\nDAEMON_IP=127.0.0.1\n", "quillfernboxy"},
      {"section without the key", "[ADMINISTRATOR]\nOTHER=1\n", "quillfernboxy"},
      {"empty key", "[ADMINISTRATOR]\nDEFAULT_CREDENTIAL=\n", "quillfernboxy"},
      {"key set", "[CONTROL_MSG_COMM]\nDAEMON_IP=127.0.0.1\n[ADMINISTRATOR]\nDEFAULT_CREDENTIAL=river-stone 42\n",
       "river-stone 42"},
  };
  const std::string folder = m_env.ConfigDir() + "/TAVRIDE";
  const std::string settings = folder + "/TaviEcatLibCfg.ini";
  mkdir(folder.c_str(), 0700);
  for (const TSettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    LibCfg_ResetPathCache();
    std::remove(settings.c_str());
    if (c.settingsFile != nullptr) {
      ASSERT_TRUE(tavitest::WriteFile(settings, c.settingsFile));
    }
    plat::RegDeleteValue(kAdminRegKey, kAdminRegId);
    plat::RegDeleteValue(kAdminRegKey, kAdminRegPassword);
    EXPECT_EQ(DefaultAdminCredential(), c.expected);

    CAdminCredentials fromSettings;
    fromSettings.LoadCredentials();
    CLoginDlg dlg(fromSettings, nullptr);
    m_prompt.Clear();
    if (std::string(c.expected) != "quillfernboxy") {
      // The value the settings replace no longer opens the window.
      EXPECT_FALSE(Try(dlg, "quillfernboxy", "quillfernboxy").accepted);
      ASSERT_EQ(m_prompt.Boxes().size(), 1u);
      EXPECT_EQ(m_prompt.Boxes()[0].text.toStdString(), CLoginDlg::kWrongIdText);
    }
    EXPECT_TRUE(Try(dlg, QString::fromUtf8(c.expected), QString::fromUtf8(c.expected)).accepted);
    // Written back as the pair, the password hashed.
    EXPECT_EQ(Stored(kAdminRegId), c.expected);
    EXPECT_TRUE(plat::LooksHashed(Stored(kAdminRegPassword)));
    EXPECT_TRUE(plat::VerifyPassword(c.expected, Stored(kAdminRegPassword)));
  }

  // Once the store holds a pair, a changed setting does not open the window.
  LibCfg_ResetPathCache();
  ASSERT_TRUE(tavitest::WriteFile(settings, "[ADMINISTRATOR]\nDEFAULT_CREDENTIAL=changed-later\n"));
  CAdminCredentials later;
  later.LoadCredentials();
  EXPECT_EQ(later.Check("changed-later", "changed-later"), ELoginCheck::WrongId);
  EXPECT_EQ(later.Check("river-stone 42", "river-stone 42"), ELoginCheck::Accepted);
  // With only the password missing, the setting supplies it.
  plat::RegDeleteValue(kAdminRegKey, kAdminRegPassword);
  later.LoadCredentials();
  EXPECT_EQ(later.Check("river-stone 42", "changed-later"), ELoginCheck::Accepted);
  EXPECT_TRUE(plat::VerifyPassword("changed-later", Stored(kAdminRegPassword)));
}

TEST_F(LoginTest, EscapeAndTheCloseBoxCancelTheDialog) {
  for (bool useCloseBox : {false, true}) {
    SCOPED_TRACE(useCloseBox ? "close box" : "Escape");
    m_creds.LoadCredentials();
    CLoginDlg dlg(m_creds, nullptr);
    dlg.show();
    QTest::keyClicks(dlg.IdEdit(), "quillfernboxy");
    if (useCloseBox) {
      dlg.close();
    } else {
      QTest::keyClick(dlg.IdEdit(), Qt::Key_Escape);
    }
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(m_prompt.Boxes().empty());
  }
}

TEST_F(LoginTest, TypedTextsStayAfterARefusalAndEditsStartEmptyOnEachRun) {
  Store("admin", "secret");
  m_creds.LoadCredentials();
  CLoginDlg dlg(m_creds, nullptr);
  EXPECT_FALSE(Try(dlg, "admin", "nope").accepted);
  EXPECT_EQ(dlg.IdEdit()->text(), "admin");
  EXPECT_EQ(dlg.PasswordEdit()->text(), "nope");
  EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);
  // Retrying is allowed without limit.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Try(dlg, "admin", "nope").accepted);
  EXPECT_TRUE(Try(dlg, "admin", "secret").accepted);
  dlg.show();
  EXPECT_TRUE(dlg.IdEdit()->text().isEmpty());
  EXPECT_TRUE(dlg.PasswordEdit()->text().isEmpty());
}

}  // namespace
