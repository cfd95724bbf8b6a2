// The server key store: made once, reused, remade when its table is gone, key-size codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "protocol/key_protection.h"
#include "server/store/key_store.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::OpenRaw;
using testing::TempFolder;

// The one line a run logs when it makes a new pair; a run that loads an existing pair logs
// nothing, so tests compare whole log lines against this.
constexpr std::string_view kMaking =
    "Security: The server is making a digital certificate to comply with the new security policy.";

// One run of the server: its tables and its key store, with the key the store installed.
struct ServerRun {
  // The key size code defaults to 2; the callback keeps whatever key the store installs, so rsa()
  // and installed show what the store handed over.
  explicit ServerRun(const std::filesystem::path& folder, int key_size_code = 2)
      : tables(folder, log.Fn()), keys(tables, key_size_code, [this](std::shared_ptr<const RsaKey> key) {
          installed = std::move(key);
        }) {}
  // The loaded pair, or an empty object when none was loaded.
  const RsaKey& rsa() const { return installed ? *installed : none; }
  // Members are built in this order, so log exists before tables takes its sink, and installed
  // exists before keys can call back into it.
  LogCapture log;
  ServerTables tables;
  std::shared_ptr<const RsaKey> installed;
  RsaKey none;
  KeyStore keys;
};

// count(*) with no GROUP BY always yields one row, so this reads KeySize and checks the table
// holds exactly one row.
std::int64_t StoredKeySize(const std::filesystem::path& file) {
  auto db = OpenRaw(file);
  auto st = db.Prepare("SELECT KeySize, count(*) FROM TDCertificate");
  EXPECT_EQ(st.Step(), sqlite::Statement::Result::kRow);
  EXPECT_EQ(st.Int(1), 1) << "one row";
  return st.Int(0);
}

TEST(KeyStore, PairIsMadeOnceAndReusedByLaterRuns) {
  TempFolder dir;
  Bytes first_key;
  {
    ServerRun run(dir.path());
    // A second call in the same run must not make another pair: the log holds the making line
    // once.
    run.keys.cPrepareTDCertificate();
    run.keys.cPrepareTDCertificate();
    EXPECT_EQ(run.log.Lines(), std::vector<std::string>{std::string(kMaking)});
    ASSERT_TRUE(run.rsa().has_private());
    // With the default code 2, the made pair is 512 bits, and the stored KeySize matches it.
    EXPECT_EQ(run.rsa().key_bits(), 512);
    first_key = run.rsa().PublicKeyBytes();
    const auto signature = run.rsa().Sign("proof");
    ASSERT_TRUE(signature);
    EXPECT_TRUE(run.rsa().Verify("proof", *signature));
  }
  const auto file = dir.path() / "TDCertificate";
  EXPECT_EQ(StoredKeySize(file), 512);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The table file is readable and writable by its owner only, and no .new file is left behind.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "TDCertificate.new"));

  // The next run loads the same pair; the private half is not kept in the clear.
  {
    ServerRun run(dir.path());
    run.keys.cPrepareTDCertificate();
    EXPECT_TRUE(run.log.Lines().empty());
    EXPECT_EQ(run.rsa().PublicKeyBytes(), first_key);
    ASSERT_TRUE(run.rsa().has_private());
    // The private key's bytes must not appear verbatim anywhere in the file.
    EXPECT_EQ(testing::ReadFile(file).find(run.rsa().PrivateKeyBytes()), std::string::npos);
  }
}

TEST(KeyStore, CallersArrivingDuringThePreparationWaitForIt) {
  TempFolder dir;
  ServerRun run(dir.path());
  std::vector<std::thread> threads;
  // ints rather than vector<bool>, whose packed bits would make the threads' writes to separate
  // elements race.
  std::vector<int> ready(8, 0);
  for (std::size_t i = 0; i < ready.size(); ++i)
    threads.emplace_back([&, i] {
      run.keys.cPrepareTDCertificate();
      const auto key = run.keys.key();
      ready[i] = key && key->has_private() ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ready, std::vector<int>(8, 1));
  // All eight callers see a private key, yet the pair is made only once.
  EXPECT_EQ(run.log.Count(kMaking), 1);
}

TEST(KeyStore, DeletingTheTableMakesANewPair) {
  TempFolder dir;
  Bytes first_key;
  {
    ServerRun run(dir.path());
    run.keys.cPrepareTDCertificate();
    first_key = run.rsa().PublicKeyBytes();
  }
  // With the table file gone, the next run makes a pair whose public key differs from the first.
  std::filesystem::remove(dir.path() / "TDCertificate");
  ServerRun run(dir.path());
  run.keys.cPrepareTDCertificate();
  EXPECT_EQ(run.log.Lines(), std::vector<std::string>{std::string(kMaking)});
  ASSERT_TRUE(run.rsa().has_private());
  EXPECT_NE(run.rsa().PublicKeyBytes(), first_key);
}

TEST(KeyStore, StoredKeySizeLoadsAsItsCode) {
  // Each stored KeySize and the code it must load as; for example, 1024 loads as 4 and 2048 loads
  // as 2.
  const std::pair<std::int64_t, int> cases[] = {{512, 2}, {2048, 2}, {1024, 4}, {128, 0}, {0, 2}};
  TempFolder dir;
  {
    ServerRun run(dir.path());
    run.keys.cPrepareTDCertificate();
  }
  for (const auto& [stored, code] : cases) {
    SCOPED_TRACE(stored);
    {
      auto db = OpenRaw(dir.path() / "TDCertificate");
      auto st = db.Prepare("UPDATE TDCertificate SET KeySize = ?1");
      st.BindInt(1, stored);
      ASSERT_TRUE(st.Run());
    }
    // Built with code 3, so any other loaded code shows it came from the table rather than the
    // constructor.
    ServerRun run(dir.path(), 3);
    run.keys.cPrepareTDCertificate();
    EXPECT_EQ(run.rsa().key_size_code(), code);
    EXPECT_TRUE(run.rsa().has_private());
  }
  EXPECT_EQ(cKeySizeFromCode(4), 1024);
  // Code 9 gives 512 bits, the same size the default code 2 produces.
  EXPECT_EQ(cKeySizeFromCode(9), 512);
  EXPECT_EQ(cCodeFromKeySize(768), 3);
  EXPECT_EQ(cCodeFromKeySize(2048), 2);
}

TEST(KeyStore, DamagedPairLeavesTheRsaObjectAsItWas) {
  TempFolder dir;
  {
    ServerRun run(dir.path());
    run.keys.cPrepareTDCertificate();
  }
  {
    auto db = OpenRaw(dir.path() / "TDCertificate");
    auto st = db.Prepare("UPDATE TDCertificate SET Private = ?1");
    // The blob goes through ProtectKeyBlob like a real one, so the failure comes from its content.
    st.BindBlob(1, ProtectKeyBlob("not a key"));
    ASSERT_TRUE(st.Run());
  }
  ServerRun run(dir.path());
  run.keys.cPrepareTDCertificate();
  // The install callback is never called, and key() stays empty.
  EXPECT_FALSE(run.installed) << "nothing replaces the server's key";
  EXPECT_FALSE(run.keys.key());
  EXPECT_EQ(run.log.Lines(),
            std::vector<std::string>{"Exception: [The stored key pair is invalid or corrupted] cRefreshTDCertificate Read"});
}

TEST(KeyStore, FolderWithoutWriteAccessGivesTheAccessTextAndNoTable) {
  TempFolder dir;
  const auto lines = testing::RunWithoutWriteAccess(dir.path(), [&] {
    ServerRun run(dir.path());
    run.keys.cPrepareTDCertificate();
    auto out = run.log.Lines();
    // The lambda adds the key state to the log lines, so one comparison covers both.
    out.push_back(run.rsa().has_public() ? "loaded" : "not loaded");
    return out;
  });
  // Only the access text is logged, with no making line, and no table file is created.
  EXPECT_EQ(lines, (std::vector<std::string>{AccessDeniedText("TDCertificate"), "not loaded"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "TDCertificate"));
}

}  // namespace
}  // namespace tavrel::store
