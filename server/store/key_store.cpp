#include "server/store/key_store.h"

#include <array>
#include <filesystem>

#include "protocol/key_protection.h"
#include "server/store/table_rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kMakingText =
    "Security: The server is making a digital certificate to comply with the new security policy.";

void RemoveTableFile(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + "-journal", ec);
}

}  // namespace

int cKeySizeFromCode(int code) { return CodeToKeySize(code); }
int cCodeFromKeySize(int bits) { return KeySizeToCode(bits); }

void KeyStore::cPrepareTDCertificate() {
  std::call_once(prepared_, [this] {
    // Made and loaded apart from the key other threads read, then handed over whole.
    auto fresh = std::make_shared<RsaKey>();
    fresh->set_key_size_code(key_size_code_);
    if (!cCreateTDCertificate(kCertificateTable, *fresh) || !cRefreshTDCertificate(kCertificateTable, *fresh)) return;
    std::shared_ptr<const RsaKey> loaded = std::move(fresh);
    {
      std::lock_guard guard(key_lock_);
      key_ = loaded;
    }
    if (install_) install_(std::move(loaded));
  });
}

std::shared_ptr<const RsaKey> KeyStore::key() const {
  std::lock_guard guard(key_lock_);
  return key_;
}

std::optional<sqlite::Database> KeyStore::cOpenTDCertificate(std::string_view table, bool read_only) {
  return tables_.OpenTable(kCertificateLayout, table, read_only);
}

bool KeyStore::cCreateTDCertificate(std::string_view table, RsaKey& rsa) {
  if (tables_.Exists(table)) return true;
  // Built under another name and renamed once the pair is in it, so a failed or interrupted
  // first make never leaves a table that holds no pair (it would never be made again).
  const std::string building = std::string(table) + ".new";
  const auto building_file = tables_.PathOf(building);
  RemoveTableFile(building_file);
  if (!tables_.CreateTable(kCertificateLayout, building) || !cMakeTDCertificate(building, rsa)) {
    RemoveTableFile(building_file);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(building_file, tables_.PathOf(table), ec);
  if (ec) {
    RemoveTableFile(building_file);
    tables_.LogException(ec.message(), "cCreateTDCertificate");
    return false;
  }
  return true;
}

bool KeyStore::cMakeTDCertificate(std::string_view table, RsaKey& rsa) {
  tables_.Log(kMakingText);
  auto db = cOpenTDCertificate(table, false);
  if (!db) return false;
  sqlite::Error error;
  const bool written = [&] {
    std::optional<std::int64_t> rowid;
    if (!FindRow(*db, kCertificateLayout, std::nullopt, rowid, error)) return false;
    const auto bits = static_cast<std::int64_t>(rsa.key_bits());
    if (!rsa.Generate()) {
      error.message = "The key pair could not be generated";
      return false;
    }
    const std::array<Field, 3> fields{{
        {"KeySize", bits},
        {"Public", ProtectKeyBlob(rsa.PublicKeyBytes())},
        {"Private", ProtectKeyBlob(rsa.PrivateKeyBytes())},
    }};
    return rowid ? UpdateRow(*db, kCertificateLayout, *rowid, fields, error)
                 : InsertRow(*db, kCertificateLayout, fields, error).has_value();
  }();
  if (!written) tables_.LogException(error.message, "cMakeTDCertificate Write");
  tables_.cCloseTD(db);
  return written;
}

bool KeyStore::cRefreshTDCertificate(std::string_view table, RsaKey& rsa) {
  auto db = cOpenTDCertificate(table, true);
  if (!db) return false;
  sqlite::Error error;
  // Loaded into a fresh object first: a failed load leaves the server's object as it was.
  RsaKey loaded;
  const bool read = [&] {
    bool found = false;
    std::int64_t key_size = 0;
    std::string public_blob, private_blob;
    if (!ReadRows(*db, kCertificateLayout, [&](const RowView& row) {
          found = true;
          key_size = row.Int("KeySize");
          public_blob = row.Blob("Public");
          private_blob = row.Blob("Private");
          return false;
        }, error))
      return false;
    if (!found) {
      error.message = "The certificate table holds no key pair";
      return false;
    }
    const auto public_key = UnprotectKeyBlob(public_blob);
    const auto private_key = UnprotectKeyBlob(private_blob);
    if (!public_key || !private_key || !loaded.LoadPublicKey(*public_key) || !loaded.LoadPrivateKey(*private_key)) {
      error.message = "The stored key pair is invalid or corrupted";
      return false;
    }
    // The stored KeySize decides the object's key size, not the size of the loaded key
    // (loading sets it from the key, so it is set afterwards).
    loaded.set_key_size_code(cCodeFromKeySize(static_cast<int>(key_size)));
    return true;
  }();
  tables_.cCloseTD(db);
  if (!read) {
    tables_.LogException(error.message, "cRefreshTDCertificate Read");
    return false;
  }
  rsa = std::move(loaded);
  return true;
}

}  // namespace tavrel::store
