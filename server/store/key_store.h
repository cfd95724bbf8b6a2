#pragma once
// The server's RSA key pair, made once and kept in TDCertificate with each half protected by
// Blowfish CBC under the fixed key text's digest; loaded into the server's RSA object once per
// run, by whichever caller comes first.
#include <mutex>
#include <optional>
#include <string_view>

#include "protocol/rsa_key.h"
#include "server/store/table_discipline.h"

namespace tavrel::store {

inline constexpr std::string_view kCertificateTable = "TDCertificate";

// Key-size code to bits (512 for an unknown code), and bits to code (2 for an unknown size).
int cKeySizeFromCode(int code);
int cCodeFromKeySize(int bits);

class KeyStore {
 public:
  // `rsa` is the server's RSA object; it must outlive the store.
  KeyStore(ServerTables& tables, RsaKey& rsa) : tables_(tables), rsa_(rsa) {}

  // The first call of a run creates the table when needed and loads the pair into the RSA
  // object; callers arriving meanwhile wait until it is done; later calls return at once.
  void cPrepareTDCertificate();

  // Creates the table with a new pair when it does not exist; an existing table is kept.
  bool cCreateTDCertificate(std::string_view table, RsaKey& rsa);
  // Makes a new pair of the RSA object's key size and stores it in the table's row.
  bool cMakeTDCertificate(std::string_view table, RsaKey& rsa);
  // Loads the stored pair into the RSA object.
  bool cRefreshTDCertificate(std::string_view table, RsaKey& rsa);
  std::optional<sqlite::Database> cOpenTDCertificate(std::string_view table, bool read_only);

 private:
  ServerTables& tables_;
  RsaKey& rsa_;
  std::once_flag prepared_;
};

}  // namespace tavrel::store
