// MyCertificate: the own key pair at the server key's size, made once, reused across runs, made
// again for another size or when the stored pair cannot be read.
#include "client/core/certificate_table.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "client/core/headless_shell.h"
#include "protocol/key_protection.h"
#include "startup_fixture.h"
#include "table_support.h"
#include "temp_dir.h"

namespace tavrel::client {
namespace {

using testing::OpenRaw;

// Holds the columns of the first row of the certificate table, plus the count of all rows, so
// tests can check that a new pair replaces the old one instead of adding a row.
struct StoredPair {
  Bytes public_blob;
  Bytes private_blob;
  std::int64_t bits = 0;
  int rows = 0;
};

StoredPair Stored(const std::string& path) {
  StoredPair pair;
  auto db = OpenRaw(path);
  auto st = db.Prepare("SELECT \"Public\", \"Private\", \"KeySize\" FROM \"MyCertificate\"");
  while (st.Step() == sqlite::Statement::Result::kRow) {
    // Only the first row's values are kept; later rows are just counted.
    if (pair.rows++ > 0) continue;
    pair.public_blob = st.Bytes(0);
    pair.private_blob = st.Bytes(1);
    pair.bits = st.Int(2);
  }
  return pair;
}

class CertificateTableTest : public ::testing::Test {
 protected:
  CertificateTableTest() { testing::App(); }

  // Counts shell calls beginning with SecurityMsgShow; the tests take each one as one key pair
  // made.
  long Made() const {
    return std::count_if(shell_.calls().begin(), shell_.calls().end(),
                         [](const std::string& c) { return c.rfind("SecurityMsgShow", 0) == 0; });
  }
  std::string Path() const { return dir_.File("MyCertificate"); }

  tavrel::testing::TempDir dir_;
  LogWriter log_{dir_.File("Tavrel.log"), ""};
  PersonalTables tables_{log_};
  HeadlessShell shell_;
};

// 1024 bits make a 128-byte modulus and 512 bits a 64-byte one; a second call in the same run must
// not make another pair.
TEST_F(CertificateTableTest, TheFirstSecuredLogonMakesThePairAtTheServerSizeAndLaterOnesReuseIt) {
  RsaKey own;
  {
    CertificateTable certificate(tables_, shell_);
    ASSERT_TRUE(certificate.PrepareOwnKey(Path(), own, KeySizeToCode(1024)));
    EXPECT_EQ(own.modulus_bytes(), 128u);
    EXPECT_EQ(Made(), 1);
    EXPECT_TRUE(shell_.Called(
        "SecurityMsgShow \"Security\" \"A secure public key digital certificate is being created to comply with new "
        "security policy for Tavrel.  Please wait...\""));
    // The message is hidden again once PrepareOwnKey returns.
    EXPECT_FALSE(shell_.security_msg_visible());
    // Another logon in the same run.
    ASSERT_TRUE(certificate.PrepareOwnKey(Path(), own, KeySizeToCode(1024)));
    EXPECT_EQ(Made(), 1);
  }
  const StoredPair first = Stored(Path());
  EXPECT_EQ(first.rows, 1);
  EXPECT_EQ(first.bits, 1024);
  // Both halves are stored enciphered.
  EXPECT_EQ(first.private_blob.find(own.PrivateKeyBytes()), std::string::npos);
  EXPECT_EQ(UnprotectKeyBlob(first.public_blob), own.PublicKeyBytes());
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The table file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next run loads the stored pair.
  {
    CertificateTable certificate(tables_, shell_);
    RsaKey next;
    ASSERT_TRUE(certificate.PrepareOwnKey(Path(), next, KeySizeToCode(1024)));
    EXPECT_EQ(Made(), 1);
    EXPECT_EQ(next.PublicKeyBytes(), own.PublicKeyBytes());
    EXPECT_TRUE(next.has_private());
  }
  // A server with another key size makes a new pair of that size.
  {
    CertificateTable certificate(tables_, shell_);
    RsaKey next;
    ASSERT_TRUE(certificate.PrepareOwnKey(Path(), next, KeySizeToCode(512)));
    EXPECT_EQ(Made(), 2);
    EXPECT_EQ(next.modulus_bytes(), 64u);
    const StoredPair second = Stored(Path());
    EXPECT_EQ(second.rows, 1);
    EXPECT_EQ(second.bits, 512);
    EXPECT_EQ(UnprotectKeyBlob(second.public_blob), next.PublicKeyBytes());
    EXPECT_NE(next.PublicKeyBytes(), own.PublicKeyBytes());
  }
}

// The table first exists empty, so a pair is made. Then the private blob is overwritten with bytes
// that cannot be unprotected, and the next run makes the pair again while still keeping a single
// row.
TEST_F(CertificateTableTest, AnEmptyOrUnreadableTableIsTreatedAsMissing) {
  ASSERT_TRUE(tables_.CreateTable(kCertificateLayout, Path()));
  {
    CertificateTable certificate(tables_, shell_);
    RsaKey own;
    ASSERT_TRUE(certificate.PrepareOwnKey(Path(), own, KeySizeToCode(512)));
    EXPECT_EQ(Made(), 1);
    EXPECT_EQ(Stored(Path()).rows, 1);
  }
  {
    auto db = OpenRaw(Path());
    ASSERT_TRUE(db.Execute("UPDATE \"MyCertificate\" SET \"Private\" = x'00112233445566778899AABBCCDDEEFF'"));
  }
  CertificateTable certificate(tables_, shell_);
  RsaKey own;
  ASSERT_TRUE(certificate.PrepareOwnKey(Path(), own, KeySizeToCode(512)));
  EXPECT_EQ(Made(), 2);
  const StoredPair repaired = Stored(Path());
  EXPECT_EQ(repaired.rows, 1);
  EXPECT_TRUE(UnprotectKeyBlob(repaired.private_blob).has_value());
  EXPECT_TRUE(own.has_private());
}

// The first call fails because the folder does not exist, leaving loaded() false; after mkdir, the
// same object tries again and succeeds, so a failure is not remembered.
TEST_F(CertificateTableTest, AFailedLoadIsTriedAgainAtTheNextLogon) {
  const std::string folder = dir_.File("later");
  const std::string path = folder + "/MyCertificate";
  CertificateTable certificate(tables_, shell_);
  RsaKey own;
  EXPECT_FALSE(certificate.PrepareOwnKey(path, own, KeySizeToCode(512)));
  EXPECT_FALSE(certificate.loaded());
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(certificate.PrepareOwnKey(path, own, KeySizeToCode(512)));
  EXPECT_TRUE(certificate.loaded());
  EXPECT_EQ(Stored(path).bits, 512);
}

}  // namespace
}  // namespace tavrel::client
