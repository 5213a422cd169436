// Administrator passwords as salted slow hashes (libxcrypt, "$y$" yescrypt).
#pragma once

#include <string>

namespace plat {

// A new salted hash of the password; empty on failure.
std::string HashPassword(const std::string& password);

// True when the stored text is a hash this module makes (starts with "$").
bool LooksHashed(const std::string& stored);

// Compares a password with a stored hash in constant time.
bool VerifyPassword(const std::string& password, const std::string& storedHash);

// Constant-time comparison of two byte strings.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace plat
