/*
 * Tests of the password hash: HashPassword output never contains the password, verifies only that
 * exact password (case included), and differs on each call because of its own salt. Strings not of
 * the hash form, truncated, or with out-of-range or non-hex fields are rejected by IsPasswordHash
 * and match no password.
 */
#include "protocol/password_hash.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(PasswordHash, VerifiesOnlyTheHashedPasswordAndSaltsEachHash) {
  const std::string hash = HashPassword("SECRET");
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_EQ(hash.find("SECRET"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(hash, "SECRET"));
  EXPECT_FALSE(VerifyPassword(hash, "secret"));
  EXPECT_FALSE(VerifyPassword(hash, ""));
  // Hashing the same password twice gives different strings.
  EXPECT_NE(HashPassword("SECRET"), hash) << "every hash has its own salt";
}

TEST(PasswordHash, AnythingElseIsNoHashAndMatchesNothing) {
  const std::string good = HashPassword("x");
  // Empty text, plain words, the prefix alone, a truncated hash, a zero or eleven-digit number
  // field, and a non-hex 'g' in the salt.
  const std::string bad[] = {
      "", "x", "SECRET", "$pbkdf2-sha256$", good.substr(0, good.size() - 2),
      "$pbkdf2-sha256$0$00112233445566778899aabbccddeeff$" + std::string(64, '0'),
      "$pbkdf2-sha256$99999999999$00112233445566778899aabbccddeeff$" + std::string(64, '0'),
      "$pbkdf2-sha256$10$00112233445566778899aabbccddeefg$" + std::string(64, '0'),
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(IsPasswordHash(text)) << text;
    EXPECT_FALSE(VerifyPassword(text, "x")) << text;
  }
}

}  // namespace
}  // namespace tavrel
