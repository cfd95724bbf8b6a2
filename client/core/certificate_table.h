#pragma once
// MyCertificate: the client's own RSA key pair, each half kept enciphered (Blowfish CBC under
// the fixed key text), with its size in bits; one record, the first one used.
#include <optional>
#include <string>

#include "client/core/main_window_shell.h"
#include "client/core/personal_tables.h"
#include "protocol/rsa_key.h"

namespace tavrel::client {

inline constexpr std::string_view kSecurityMsgCaption = "Security";
inline constexpr std::string_view kSecurityMsgText =
    "A secure public key digital certificate is being created to comply with new security policy for Tavrel.  "
    "Please wait...";

class CertificateTable {
 public:
  CertificateTable(PersonalTables& tables, MainWindowShell& shell) : tables_(tables), shell_(shell) {}

  std::optional<sqlite::Database> OpenTDCertificate(const std::string& path, bool read_only);
  // Creates the table when it is missing and fills it with a new pair of the key object's size.
  // An existing table is left as it is.
  void CreateTDCertificate(const std::string& path, RsaKey& rsa);
  // A new pair of the key object's size, stored; false when it could not be made or stored.
  bool MakeTDCertificate(const std::string& path, RsaKey& rsa);
  // Loads the stored pair and its size into the key object; false (the object unchanged) when
  // the table does not open, is empty, or its keys cannot be read.
  bool RefreshTDCertificate(const std::string& path, RsaKey& rsa);

  // What a secured logon needs: the own pair at the server key's size. The stored pair is
  // loaded once per run, made when the table is missing, empty or unreadable, and made again
  // when its size differs from the server's. False when no pair could be had; the next
  // logon tries again.
  bool PrepareOwnKey(const std::string& path, RsaKey& own, int server_size_code);
  bool loaded() const { return loaded_; }

 private:
  PersonalTables& tables_;
  MainWindowShell& shell_;
  bool loaded_ = false;
};

}  // namespace tavrel::client
