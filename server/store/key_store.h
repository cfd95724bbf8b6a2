#pragma once
// The server's RSA key pair, made once and kept in TDCertificate with each half protected by
// Blowfish CBC under the fixed key text's digest; loaded once per run, by whichever caller comes
// first, into an object of its own that then replaces the server's key as a whole.
#include <functional>
#include <memory>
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
  using Install = std::function<void(std::shared_ptr<const RsaKey>)>;
  // Pairs are made with the key size of `key_size_code`; `install` receives each loaded pair,
  // whole, in an object of its own that is never changed afterwards.
  explicit KeyStore(ServerTables& tables, int key_size_code = 2, Install install = {})
      : tables_(tables), key_size_code_(key_size_code), install_(std::move(install)) {}

  // The first call of a run creates the table when needed, loads the pair into a fresh RSA
  // object and installs it; callers arriving meanwhile wait until it is done; later calls
  // return at once.
  void cPrepareTDCertificate();
  // The pair loaded by the preparation; null before it or when it failed.
  std::shared_ptr<const RsaKey> key() const;

  // Creates the table with a new pair when it does not exist; an existing table is kept.
  bool cCreateTDCertificate(std::string_view table, RsaKey& rsa);
  // Makes a new pair of the RSA object's key size and stores it in the table's row.
  bool cMakeTDCertificate(std::string_view table, RsaKey& rsa);
  // Loads the stored pair into the RSA object.
  bool cRefreshTDCertificate(std::string_view table, RsaKey& rsa);
  std::optional<sqlite::Database> cOpenTDCertificate(std::string_view table, bool read_only);

 private:
  ServerTables& tables_;
  const int key_size_code_;
  Install install_;
  std::once_flag prepared_;
  mutable std::mutex key_lock_;
  std::shared_ptr<const RsaKey> key_;
};

}  // namespace tavrel::store
