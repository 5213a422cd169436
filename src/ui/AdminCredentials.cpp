#include "ui/AdminCredentials.h"

#include "common/Ini.h"
#include "common/LibCfg.h"
#include "platform/password_hash.h"
#include "platform/registry.h"

#include <utility>

std::string DefaultAdminCredential() {
  const CIni ini(GetLibCfgPath());
  std::string value =
      ini.GetString(kAdminSettingsSection, kAdminSettingsDefaultKey, kAdminDefaultCredentialValue);
  // An empty default would let two empty fields open the window.
  if (value.empty()) value = kAdminDefaultCredentialValue;
  return value;
}

CAdminCredentials::CAdminCredentials(std::string defaultCredential)
    : m_fixedDefault(std::move(defaultCredential)) {}

std::string CAdminCredentials::DefaultCredential() const {
  return m_fixedDefault ? *m_fixedDefault : DefaultAdminCredential();
}

void CAdminCredentials::LoadCredentials() {
  bool rewrite = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::string value;
    std::optional<std::string> defaultCredential;
    auto fallback = [&]() -> const std::string& {
      if (!defaultCredential) defaultCredential = DefaultCredential();
      return *defaultCredential;
    };
    if (plat::RegReadValue(kAdminRegKey, kAdminRegId, &value)) {
      m_id = value;
    } else {
      m_id = fallback();
      rewrite = true;
    }
    if (plat::RegReadValue(kAdminRegKey, kAdminRegPassword, &value)) {
      m_passwordForm = value;
    } else {
      // Should hashing ever fail, the default stays in memory only (it is
      // never written in clear) and the first login upgrades it.
      const std::string hashed = plat::HashPassword(fallback());
      m_passwordForm = hashed.empty() ? fallback() : hashed;
      rewrite = true;
    }
  }
  if (rewrite) SaveCredentials();
}

bool CAdminCredentials::SaveCredentials() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!plat::LooksHashed(m_passwordForm)) {
    // Never write a clear-text password: only the ID goes out.
    return plat::RegWriteValue(kAdminRegKey, kAdminRegId, m_id);
  }
  return WritePair(m_id, m_passwordForm);
}

bool CAdminCredentials::WritePair(const std::string& id, const std::string& passwordForm) {
  std::string oldId;
  const bool hadId = plat::RegReadValue(kAdminRegKey, kAdminRegId, &oldId);
  if (!plat::RegWriteValue(kAdminRegKey, kAdminRegId, id)) return false;
  if (plat::RegWriteValue(kAdminRegKey, kAdminRegPassword, passwordForm)) return true;
  // The password did not go out: put the old ID back so that the store keeps
  // a matching pair.
  if (hadId) {
    plat::RegWriteValue(kAdminRegKey, kAdminRegId, oldId);
  } else {
    plat::RegDeleteValue(kAdminRegKey, kAdminRegId);
  }
  return false;
}

ELoginCheck CAdminCredentials::Check(const std::string& id, const std::string& password) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!plat::ConstantTimeEquals(id, m_id)) return ELoginCheck::WrongId;
  if (plat::LooksHashed(m_passwordForm)) {
    return plat::VerifyPassword(password, m_passwordForm) ? ELoginCheck::Accepted
                                                          : ELoginCheck::WrongPassword;
  }
  if (!plat::ConstantTimeEquals(password, m_passwordForm)) return ELoginCheck::WrongPassword;
  // A clear-text form of an earlier installation: replace it by its hash.
  const std::string hashed = plat::HashPassword(password);
  if (!hashed.empty() && plat::RegWriteValue(kAdminRegKey, kAdminRegPassword, hashed)) {
    m_passwordForm = hashed;
  }
  return ELoginCheck::Accepted;
}

bool CAdminCredentials::Update(const std::string& id, const std::string& password) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const std::string hashed = plat::HashPassword(password);
  if (hashed.empty() || !WritePair(id, hashed)) return false;
  m_id = id;
  m_passwordForm = hashed;
  return true;
}

std::string CAdminCredentials::Id() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_id;
}

std::string CAdminCredentials::PasswordForm() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_passwordForm;
}
