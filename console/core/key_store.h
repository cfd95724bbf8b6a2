#pragma once
// MyCertificate: the console's own RSA key pair in its program folder, each half enciphered,
// with its size in bits; one row.
#include <functional>
#include <optional>
#include <string>

#include "console/core/console_log.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/rsa_key.h"

namespace tavrel::console {

inline constexpr char kSecurityNotice[] =
    "A secure public key digital certificate is being created to comply with new security policy for Tavrel.  "
    "Please wait...";

int cIntToRSAKeySize(int bits);
int cRSAKeySizeToInt(int code);

class KeyStore {
 public:
  // `notice(true)` before a pair is made, `notice(false)` after.
  KeyStore(std::string path, ConsoleLog& log, std::function<void(bool)> notice = {})
      : path_(std::move(path)), log_(log), notice_(std::move(notice)) {}
  const std::string& path() const { return path_; }

  std::optional<sqlite::Database> OpenTDCertificate(bool read_only);
  // Creates the table and a first pair when the file has no table; an existing one is kept.
  void CreateTDCertificate(RsaKey& rsa);
  bool MakeTDCertificate(RsaKey& rsa);
  bool RefreshTDCertificate(RsaKey& rsa);
  // The own pair at `bits` (the server key's size): loaded once per run, made again when the
  // stored one is missing, unreadable or of another size. False when none could be had.
  bool PrepareOwnKey(RsaKey& own, int bits);
  int makes() const { return makes_; }

 private:
  std::string path_;
  ConsoleLog& log_;
  std::function<void(bool)> notice_;
  bool loaded_ = false;
  int makes_ = 0;
};

}  // namespace tavrel::console
