#pragma once
// Passwords that are only ever compared are kept as a salted PBKDF2-HMAC-SHA256 hash:
// "$pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>".
#include <string>
#include <string_view>

namespace tavrel {

std::string HashPassword(std::string_view password);
bool IsPasswordHash(std::string_view text);
// Constant time in the digest; false for anything that is not a hash of ours.
bool VerifyPassword(std::string_view stored_hash, std::string_view password);

}  // namespace tavrel
