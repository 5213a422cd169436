#include "platform/password_hash.h"

#include <crypt.h>

#include <memory>

namespace plat {
namespace {

constexpr const char* kScheme = "$y$";  // yescrypt
constexpr int kSaltSize = CRYPT_GENSALT_OUTPUT_SIZE;

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// crypt_rn of the password with a setting (a salt, or a whole stored hash).
std::string Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] != '$') return {};  // "*0" / "*1" are failure tokens
  return out;
}

}  // namespace

std::string HashPassword(const std::string& password) {
  if (HasNul(password)) return {};  // would be cut short at the NUL
  char salt[kSaltSize] = {};
  if (crypt_gensalt_rn(kScheme, 0, nullptr, 0, salt, sizeof(salt)) == nullptr) return {};
  return Crypt(password, salt);
}

bool LooksHashed(const std::string& stored) {
  // A clear-text password that happens to start with "$" is not taken for a
  // hash unless libxcrypt recognises its scheme.
  return !stored.empty() && stored[0] == '$' && !HasNul(stored) &&
         crypt_checksalt(stored.c_str()) != CRYPT_SALT_INVALID;
}

bool VerifyPassword(const std::string& password, const std::string& storedHash) {
  if (HasNul(password) || !LooksHashed(storedHash)) return false;
  const std::string computed = Crypt(password, storedHash);
  return !computed.empty() && ConstantTimeEquals(computed, storedHash);
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace plat
