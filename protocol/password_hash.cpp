/*
 * Stores passwords as "$pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>" and checks them
 * against that form. HashPassword draws a fresh 16-byte salt, runs PBKDF2-HMAC-SHA256 for 60000
 * iterations and writes salt and digest as lowercase hex. IsPasswordHash and VerifyPassword both
 * go through Parse, which accepts only that exact shape, so a malformed stored value yields false
 * rather than an error. Verification re-derives with the iteration count and salt stored in the
 * string, so hashes written with another count still check.
 */
#include "protocol/password_hash.h"

#include <cryptopp/hex.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include <charconv>
#include <optional>
#include <vector>

namespace tavrel {
namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
constexpr unsigned kIterations = 60000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = CryptoPP::SHA256::DIGESTSIZE;

using Buffer = std::vector<CryptoPP::byte>;

std::string Hex(const Buffer& bytes) {
  std::string out;
  // The false argument asks for lowercase hex; Unhex accepts either case.
  CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(out), false);
  encoder.Put(bytes.data(), bytes.size());
  encoder.MessageEnd();
  return out;
}

std::optional<Buffer> Unhex(std::string_view text, std::size_t size) {
  // Length and digits are checked before decoding so the result has exactly `size` bytes: a
  // 16-byte salt needs exactly 32 hex digits.
  if (text.size() != size * 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::nullopt;
  std::string decoded;
  CryptoPP::StringSource(std::string(text), true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(decoded)));
  return Buffer(decoded.begin(), decoded.end());
}

Buffer Derive(std::string_view password, const Buffer& salt, unsigned iterations) {
  Buffer digest(kDigestBytes);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
  // The 0 is the purpose byte, which PBKDF2 does not use; the digest buffer's size fixes the
  // output at 32 bytes.
  kdf.DeriveKey(digest.data(), digest.size(), 0, reinterpret_cast<const CryptoPP::byte*>(password.data()),
                password.size(), salt.data(), salt.size(), iterations);
  return digest;
}

struct Parsed {
  unsigned iterations = 0;
  Buffer salt;
  Buffer digest;
};

std::optional<Parsed> Parse(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // After the prefix the text is "<count>$<salt>$<digest>"; the digest is everything after the
  // second '$', so a third '$' there fails the hex check.
  const std::size_t first = text.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('$', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Parsed parsed;
  const std::string_view count = text.substr(0, first);
  // The whole count must parse: "60000x", a leading '+' or space, or a value beyond unsigned all
  // fail.
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), parsed.iterations);
  // A stored value must not make a check cost minutes.
  if (error != std::errc() || end != count.data() + count.size() || parsed.iterations == 0 ||
      parsed.iterations > 10'000'000)
    return std::nullopt;
  auto salt = Unhex(text.substr(first + 1, second - first - 1), kSaltBytes);
  auto digest = Unhex(text.substr(second + 1), kDigestBytes);
  if (!salt || !digest) return std::nullopt;
  parsed.salt = std::move(*salt);
  parsed.digest = std::move(*digest);
  return parsed;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  Buffer salt(kSaltBytes);
  CryptoPP::AutoSeededRandomPool random;
  // A new salt on each call makes two hashes of the same password differ.
  random.GenerateBlock(salt.data(), salt.size());
  return std::string(kPrefix) + std::to_string(kIterations) + "$" + Hex(salt) + "$" +
         Hex(Derive(password, salt, kIterations));
}

bool IsPasswordHash(std::string_view text) { return Parse(text).has_value(); }

bool VerifyPassword(std::string_view stored_hash, std::string_view password) {
  const auto parsed = Parse(stored_hash);
  if (!parsed) return false;
  const Buffer digest = Derive(password, parsed->salt, parsed->iterations);
  // Both buffers are kDigestBytes long, since Parse demanded that size.
  return CryptoPP::VerifyBufsEqual(digest.data(), parsed->digest.data(), digest.size());
}

}  // namespace tavrel
