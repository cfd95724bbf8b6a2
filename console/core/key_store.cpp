/*
 * Keeps the console's own RSA key pair in a SQLite table of one row, holding the protected public
 * and private blobs and the key size. PrepareOwnKey is the entry point. Its first call creates the
 * store file and table, where a new table gets a pair at once, and otherwise loads the stored
 * pair; any call makes a new pair whenever the key in hand lacks a private part or does not match
 * the requested size. MakeTDCertificate replaces the row inside one transaction and calls notice_
 * before and after the attempt.
 */
#include "console/core/key_store.h"

#include <stdexcept>

#include "protocol/key_protection.h"

namespace tavrel::console {

int cIntToRSAKeySize(int bits) { return KeySizeToCode(bits); }
int cRSAKeySizeToInt(int code) { return CodeToKeySize(code); }

// On failure the error is written to the log and an empty optional is returned; callers then
// return quietly.
std::optional<sqlite::Database> KeyStore::OpenTDCertificate(bool read_only) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(path_, read_only ? sqlite::Database::Access::kReadOnly
                                                    : sqlite::Database::Access::kReadWrite, &error);
  if (!db) log_.cWriteLog(ExceptionText(error.message, "OpenTDCertificate"));
  return db;
}

void KeyStore::CreateTDCertificate(RsaKey& rsa) {
  Guarded(log_, "CreateTDCertificate", [&] {
    sqlite::Error error;
    if (!sqlite::MakePrivateFile(path_, &error)) throw std::runtime_error(error.message);
    auto db = OpenTDCertificate(false);
    if (!db) return;
    // An existing table means the store is already set up, and then no key pair is made here.
    const auto has = db->HasTable("MyCertificate");
    if (!has) throw std::runtime_error(db->error().message);
    if (*has) return;
    if (!db->Execute("CREATE TABLE \"MyCertificate\" (\"Public\" BLOB, \"Private\" BLOB, \"KeySize\" INTEGER)")) {
      throw std::runtime_error(db->error().message);
    }
    // The handle is closed before MakeTDCertificate opens its own handle on the same file.
    db->Close();
    MakeTDCertificate(rsa);
  });
}

bool KeyStore::MakeTDCertificate(RsaKey& rsa) {
  bool made = false;
  // notice_ is called outside the guard, so the false call still follows the true one when making
  // the pair fails.
  if (notice_) notice_(true);
  Guarded(log_, "MakeTDCertificate Write", [&] {
    auto db = OpenTDCertificate(false);
    if (!db) return;
    if (!rsa.Generate()) throw std::runtime_error("No key pair could be made");
    ++makes_;
    const Bytes pub = ProtectKeyBlob(rsa.PublicKeyBytes());
    const Bytes priv = ProtectKeyBlob(rsa.PrivateKeyBytes());
    sqlite::Transaction transaction(*db);
    // DELETE and INSERT share one transaction, so the table ends holding only the new pair.
    if (!db->Execute("DELETE FROM \"MyCertificate\"")) throw std::runtime_error(db->error().message);
    auto insert = db->Prepare("INSERT INTO \"MyCertificate\" (\"Public\", \"Private\", \"KeySize\") VALUES (?1, ?2, ?3)");
    insert.BindBlob(1, pub).BindBlob(2, priv).BindInt(3, cRSAKeySizeToInt(rsa.key_size_code()));
    if (!insert.Run()) throw std::runtime_error(insert.error().message);
    if (!transaction.Commit()) throw std::runtime_error(db->error().message);
    made = true;
  });
  if (notice_) notice_(false);
  return made;
}

bool KeyStore::RefreshTDCertificate(RsaKey& rsa) {
  bool loaded = false;
  Guarded(log_, "RefreshTDCertificate Read", [&] {
    auto db = OpenTDCertificate(true);
    if (!db) return;
    auto select = db->Prepare("SELECT \"Public\", \"Private\", \"KeySize\" FROM \"MyCertificate\" ORDER BY rowid LIMIT 1");
    // An empty table returns false and leaves rsa as it was.
    if (select.Step() != sqlite::Statement::Result::kRow) return;
    const auto pub = UnprotectKeyBlob(select.Bytes(0));
    const auto priv = UnprotectKeyBlob(select.Bytes(1));
    if (!pub || !priv) throw std::runtime_error("The stored key pair cannot be read");
    RsaKey candidate;
    candidate.set_key_size_code(cIntToRSAKeySize(static_cast<int>(select.Int(2))));
    if (!candidate.LoadPrivateKey(*priv)) throw std::runtime_error("The stored key pair cannot be loaded");
    // The pair is loaded into a separate key first, so a failed load leaves the caller's key
    // untouched.
    rsa = std::move(candidate);
    loaded = true;
  });
  return loaded;
}

bool KeyStore::PrepareOwnKey(RsaKey& own, int bits) {
  bool ready = false;
  Guarded(log_, "PrepareOwnKey", [&] {
    const int code = cIntToRSAKeySize(bits);
    if (!loaded_) {
      loaded_ = true;
      // A fresh store's first pair is made at the size this server needs: one pair, one notice.
      own.set_key_size_code(code);
      CreateTDCertificate(own);
      // Only when creation made no pair, meaning the table already existed, is the stored pair
      // read.
      if (!own.has_private()) RefreshTDCertificate(own);
    }
    // The stored pair's size is what the table says; the key itself decides what it can carry.
    if (!own.has_private() || own.key_size_code() != code || own.modulus_bytes() * 8 != static_cast<std::size_t>(cRSAKeySizeToInt(code))) {
      own.set_key_size_code(code);
      if (!MakeTDCertificate(own)) return;
    }
    ready = own.has_private();
  });
  return ready;
}

}  // namespace tavrel::console
