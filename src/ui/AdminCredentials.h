// The administrator credentials: one ID and one password, stored in the
// registry store under "SOFTWARE\\TAVRIDE\\BoxEcatMaster\\Administrator"
// (values "ID" and "Password"). The main window keeps a copy under its
// credential lock; the login dialog checks typed values against the copy or
// replaces the stored pair.
//
// The password is stored as a salted slow hash. A clear-text value left by an
// earlier installation is accepted and rewritten hashed at its first use.
#pragma once

#include <mutex>
#include <optional>
#include <string>

inline const char* const kAdminRegKey = "SOFTWARE\\TAVRIDE\\BoxEcatMaster\\Administrator";
inline const char* const kAdminRegId = "ID";
inline const char* const kAdminRegPassword = "Password";

// The default credential: one text used for both the ID and the password
// while the store holds none. It is a run-time setting of the daemon's
// settings file (TaviEcatLibCfg.ini), so the administrator changes it without
// rebuilding:
//
//   [ADMINISTRATOR]
//   DEFAULT_CREDENTIAL=<text>
//
// An absent (or empty) key gives kAdminDefaultCredentialValue. The setting is
// read afresh each time the store is found without a pair; once the store
// holds one, only that pair opens the window.
inline const char* const kAdminSettingsSection = "ADMINISTRATOR";
inline const char* const kAdminSettingsDefaultKey = "DEFAULT_CREDENTIAL";
inline const char* const kAdminDefaultCredentialValue = "quillfernboxy";
std::string DefaultAdminCredential();

enum class ELoginCheck {
  Accepted,
  WrongId,
  WrongPassword,
};

class CAdminCredentials {
 public:
  // The default credential comes from the settings file (DefaultAdminCredential)
  // whenever the store lacks a value.
  CAdminCredentials() = default;
  // A fixed default credential in place of the setting.
  explicit CAdminCredentials(std::string defaultCredential);

  // Fills the copy from the store. What is missing takes the default credential
  // (the password in hashed form) and the pair is written back.
  void LoadCredentials();
  // Writes the copy to the store. False when it could not be written.
  bool SaveCredentials();

  // Checks a typed pair against the copy: the ID exactly (case counts), then
  // the password. An accepted clear-text form is replaced by its hash in the
  // copy and in the store.
  ELoginCheck Check(const std::string& id, const std::string& password);

  // Replaces the stored pair (a new salt). False when the pair could not be
  // hashed or written; the copy and the store then keep the old pair.
  bool Update(const std::string& id, const std::string& password);

  std::string Id() const;
  std::string PasswordForm() const;

 private:
  bool WritePair(const std::string& id, const std::string& passwordForm);
  std::string DefaultCredential() const;

  mutable std::recursive_mutex m_lock;  // the credential lock: guards the two strings
  std::string m_id;
  std::string m_passwordForm;
  const std::optional<std::string> m_fixedDefault;
};
