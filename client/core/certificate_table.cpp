/*
 * Keeps the client's own RSA pair in a one-record SQLite table and wraps each half with
 * ProtectKeyBlob before storing it. MakeTDCertificate generates a pair and writes it over the
 * first record, or inserts one when the table is empty. RefreshTDCertificate reads that record
 * back into a key object. PrepareOwnKey chains creation, loading and remaking for a logon and
 * remembers a success in loaded_. Failures are logged and returned as false, and the key object is
 * replaced only after a full success.
 */
#include "client/core/certificate_table.h"

#include <QCoreApplication>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "protocol/key_protection.h"

namespace tavrel::client {
namespace {

std::string Table() { return Quoted(kCertificateLayout.name); }

// The bytes are zeroed before the clear, so the secret is overwritten in the buffer rather than
// only dropped.
void Wipe(Bytes& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// A file that holds the table (an empty file from an interrupted creation does not).
bool TableExists(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto db = sqlite::Database::Open(path, sqlite::Database::Access::kReadOnly, nullptr);
  // When in doubt (the file will not open, or the table check fails), the table counts as present,
  // so creation never touches the file.
  if (!db) return true;  // there, but unreadable: left as it is
  return db->HasTable(kCertificateLayout.name).value_or(true);
}

}  // namespace

std::optional<sqlite::Database> CertificateTable::OpenTDCertificate(const std::string& path, bool read_only) {
  return tables_.OpenTable(kCertificateLayout, path, read_only);
}

void CertificateTable::CreateTDCertificate(const std::string& path, RsaKey& rsa) {
  if (TableExists(path)) return;
  // A pair is made only for a table that was just created.
  if (tables_.CreateTable(kCertificateLayout, path)) MakeTDCertificate(path, rsa);
}

bool CertificateTable::MakeTDCertificate(const std::string& path, RsaKey& rsa) {
  shell_.SecurityMsgShow(kSecurityMsgCaption, kSecurityMsgText);
  // Pending events are processed so the wait message can show before key generation holds the
  // thread.
  QCoreApplication::processEvents();
  auto table = OpenTDCertificate(path, false);
  if (!table) {
    shell_.SecurityMsgClose();
    return false;
  }
  bool stored = false;
  try {
    // The requested size is round-tripped through bits, and the new key takes the code of those
    // bits.
    const int bits = CodeToKeySize(rsa.key_size_code());
    RsaKey made;
    made.set_key_size_code(KeySizeToCode(bits));
    if (!made.Generate()) throw std::runtime_error("The key pair could not be made");
    Bytes plain_private = made.PrivateKeyBytes();
    const Bytes enciphered_private = ProtectKeyBlob(plain_private);
    Wipe(plain_private);
    const Bytes enciphered_public = ProtectKeyBlob(made.PublicKeyBytes());

    sqlite::Database& db = *table;
    sqlite::Transaction tx(db);
    if (!tx.active()) throw std::runtime_error(db.error().message);
    // Only the first record by rowid is used. It is updated when present, so the table keeps a
    // single record, and inserted when the table is empty.
    auto first = db.Prepare("SELECT rowid FROM " + Table() + " ORDER BY rowid LIMIT 1");
    const auto found = first.Step();
    if (found == sqlite::Statement::Result::kError) throw std::runtime_error(first.error().message);
    sqlite::Statement write;
    if (found == sqlite::Statement::Result::kRow) {
      write = db.Prepare("UPDATE " + Table() + " SET " + Quoted("Public") + " = ?1, " + Quoted("Private") + " = ?2, " +
                         Quoted("KeySize") + " = ?3 WHERE rowid = ?4");
      write.BindInt(4, first.Int(0));
    } else {
      write = db.Prepare("INSERT INTO " + Table() + " (" + Quoted("Public") + ", " + Quoted("Private") + ", " +
                         Quoted("KeySize") + ") VALUES (?1, ?2, ?3)");
    }
    write.BindBlob(1, enciphered_public).BindBlob(2, enciphered_private).BindInt(3, bits);
    if (!write.Run()) throw std::runtime_error(write.error().message);
    // Both statements are released before Commit, so no prepared statement is still live when the
    // transaction ends.
    first = sqlite::Statement();
    write = sqlite::Statement();
    if (!tx.Commit()) throw std::runtime_error(db.error().message);
    // The caller's key is replaced only after the commit. On any failure it keeps its old pair.
    rsa = std::move(made);
    stored = true;
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "MakeTDCertificate"));
  }
  tables_.CloseTD(table);
  shell_.SecurityMsgClose();
  return stored;
}

bool CertificateTable::RefreshTDCertificate(const std::string& path, RsaKey& rsa) {
  auto table = OpenTDCertificate(path, true);
  if (!table) return false;
  bool loaded = false;
  try {
    auto select = table->Prepare("SELECT " + Quoted("Public") + ", " + Quoted("Private") + ", " + Quoted("KeySize") +
                                 " FROM " + Table() + " ORDER BY rowid LIMIT 1");
    if (select.Step() == sqlite::Statement::Result::kRow) {
      const int code = KeySizeToCode(static_cast<int>(select.Int(2)));
      const auto public_key = UnprotectKeyBlob(select.Bytes(0));
      auto private_key = UnprotectKeyBlob(select.Bytes(1));
      RsaKey candidate;
      candidate.set_key_size_code(code);
      loaded = public_key && private_key && candidate.LoadPublicKey(*public_key) &&
               candidate.LoadPrivateKey(*private_key) &&
               candidate.modulus_bytes() * 8 == static_cast<std::size_t>(CodeToKeySize(code));
      // The plain private bytes are zeroed whether or not the load succeeded.
      if (private_key) Wipe(*private_key);
      if (loaded) rsa = std::move(candidate);
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "RefreshTDCertificate"));
    loaded = false;
  }
  tables_.CloseTD(table);
  return loaded;
}

bool CertificateTable::PrepareOwnKey(const std::string& path, RsaKey& own, int server_size_code) {
  try {
    const auto server_bits = static_cast<std::size_t>(CodeToKeySize(server_size_code));
    // The fast path skips the table entirely once this run holds a private key of the server's
    // size.
    if (loaded_ && own.has_private() && own.modulus_bytes() * 8 == server_bits) return true;
    if (!loaded_) {
      // A table made now gets a pair of the server's size at once.
      own.set_key_size_code(server_size_code);
      CreateTDCertificate(path, own);
      loaded_ = RefreshTDCertificate(path, own);
      // On the first call of a run, the table is created if missing and then loaded. A stored pair
      // of the right size ends the call here.
      if (loaded_ && own.modulus_bytes() * 8 == server_bits) return true;
    }
    // Every other case makes a new pair: a stored 1024-bit pair against a 2048-bit server, a
    // failed load, or a size change later in the run. loaded_ follows the result, so a failure
    // sends the next call back through the table.
    own.set_key_size_code(server_size_code);
    loaded_ = MakeTDCertificate(path, own);
    return loaded_;
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "PrepareOwnKey"));
    loaded_ = false;
    return false;
  }
}

}  // namespace tavrel::client
