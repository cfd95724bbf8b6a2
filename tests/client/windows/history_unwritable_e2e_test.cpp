// A client whose MyHistory cannot be used (a folder in its place, a damaged table) against the
// built server: it confirms nothing it could not file on disk, so the server keeps the message;
// the client says so once, in its log, and the windowed one also in a box that does not wait.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <filesystem>
#include <fstream>

#include "client/core/personal_tables.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "client/windows/runtime_message_parts.h"
#include "client/windows/small_dialogs.h"
#include "e2e_fixture.h"
#include "platform/sqlite/sqlite_database.h"
#include "private_runtime.h"
#include "tests/support/accessible_names.h"

namespace tavrel::e2e {
namespace {

using client::ClientRuntime;
using client::RuntimeOptions;
using client::testing::SessionClient;
namespace w = client::windows;

// What stands in MyHistory's place: a folder from the start, a table damaged inside, or a folder
// that replaces the table once the client has loaded it (the write fails, not the load).
enum class Damage { kFolder, kGarbageInside, kFolderLater };

struct HistoryCase {
  const char* name;
  Damage damage;
  bool windowed;
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

// A MyHistory of a few dozen stored messages, then 8 KB of its middle overwritten.
void WriteDamagedHistory(const std::string& path) {
  {
    LogWriter log(path + ".log", "");
    client::PersonalTables tables(log);
    ASSERT_TRUE(tables.CreateTable(client::kHistoryLayout, path));
    sqlite::Error error;
    auto db = sqlite::Database::Open(path, sqlite::Database::Access::kReadWrite, &error);
    ASSERT_TRUE(db) << error.message;
    for (int i = 0; i < 60; ++i) {
      auto insert = db->Prepare("INSERT INTO \"MyHistory\" (\"ID\", \"Type\", \"Stream\") VALUES (?1, 1, ?2)");
      insert.BindText(1, CreateUniqueID()).BindBlob(2, std::string(1500, static_cast<char>('a' + i % 26)));
      ASSERT_TRUE(insert.Run()) << insert.error().message;
    }
  }
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 3u * 8192);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(size / 2));
  const std::string garbage(8192, '\xA5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class HistoryUnwritable : public ServerFixture, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(HistoryUnwritable, NothingIsConfirmedAndTheUserIsToldOnce) {
  const HistoryCase& c = GetParam();
  const std::string ruth_uid = CreateUniqueID();
  StartServer(106, {{ruth_uid, "Ruth"}});

  std::unique_ptr<w::TavrelMainWindow> main;
  w::QtWindows* qt = nullptr;
  SessionClient ruth(ruth_uid, [&](RuntimeOptions& options) {
    if (c.windowed) w::WindowsInFront(options, main, qt);
  });
  if (c.windowed) {
    w::WireMessageWindows(ruth.rt(), *qt);
    // Questions are the test's; the notice under test is not one of them.
    qt->message_parts()->ask = [](QObject*, const QString&, std::function<void(bool)> answered) { answered(false); };
  }
  // The start-up's own routines log what they meet in the table's place.
  ruth.AllowExceptions({"CreateTDHistory", "RefreshTDHistory", "AddMessageItem"});
  const std::string history = ruth.folder() + "MyHistory";
  if (c.damage == Damage::kFolder) {
    ASSERT_TRUE(std::filesystem::create_directory(history));
  } else if (c.damage == Damage::kGarbageInside) {
    ASSERT_NO_FATAL_FAILURE(WriteDamagedHistory(history));
  }
  ASSERT_NO_FATAL_FAILURE(StartClient(ruth));
  if (c.damage == Damage::kFolderLater) {
    ASSERT_TRUE(ruth.rt().history().HistoryTableInUse());
    std::filesystem::rename(history, history + ".away");
    ASSERT_TRUE(std::filesystem::create_directory(history));
  }

  // A damaged table shows what could be read of it before the damage.
  const std::size_t rows_before = ruth.rt().panes().Rows(client::kFolderInbox).size();
  const std::string sam_uid = CreateUniqueID();
  auto sam = Scripted(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  std::vector<std::string> mids;
  const auto told = [&] {
    int n = 0;
    for (const std::string& call : ruth.rt().windows().calls()) n += call.starts_with("Notice ");
    return n;
  };
  for (const char* subject : {"First", "Second"}) {
    const TaggedRecord message = MessageTo(CreateUniqueID(), sam_uid, subject, NowAsDateTime());
    mids.emplace_back(message.cGetString(101));
    ASSERT_TRUE(SendMessage(*sam, ruth_uid, message));
    // Arrived: not filed, or filed where it does not last.
    const std::size_t row_count = rows_before + mids.size();
    ASSERT_TRUE(Until([&] {
      return ruth.Log().find("The message " + mids.back() + " could not be filed; the server keeps it.") !=
                 std::string::npos ||
             ruth.rt().panes().Rows(client::kFolderInbox).size() >= row_count;
    })) << ruth.Log() << ServerTail();
  }
  EXPECT_NE(ruth.Log().find("Tavrel cannot write your message history (" + history + ")"), std::string::npos)
      << ruth.Log();
  // The server reads the link in order: once it has Ruth's sign-off, any receipt before it is in.
  const std::string going = ruth.rt().presence().StatusIdentity() + " user going offline.";
  ruth.rt().Close();
  ASSERT_TRUE(Until([&] { return LogHas(going); })) << ServerTail();
  const auto stored = StoredIds();
  for (const std::string& mid : mids)
    EXPECT_NE(std::find(stored.begin(), stored.end(), mid), stored.end()) << mid << " was let go by the server";
  EXPECT_EQ(ruth.rt().panes().Rows(client::kFolderInbox).size(), rows_before);
  EXPECT_EQ(told(), 1);
  if (!c.windowed) return;

  // One box, with the path; it waited for nobody, or the second message would not have come.
  std::vector<QPointer<w::TFMsg>> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<w::TFMsg*>(widget);
    if (box != nullptr && box->isVisible()) boxes.emplace_back(box);
  }
  ASSERT_EQ(boxes.size(), 1u);
  const auto* text = boxes.front()->findChild<QLabel*>(QStringLiteral("LMsg"));
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->text().toStdString().find(history), std::string::npos) << text->text().toStdString();
  EXPECT_FALSE(boxes.front()->accessibleName().isEmpty());
  test_support::ExpectNamed(*boxes.front(), "the history notice");
  boxes.front()->close();
}

INSTANTIATE_TEST_SUITE_P(Histories, HistoryUnwritable,
                         ::testing::Values(HistoryCase{"FolderInItsPlace", Damage::kFolder, false},
                                           HistoryCase{"GarbageInside", Damage::kGarbageInside, false},
                                           HistoryCase{"FolderOnceLoaded", Damage::kFolderLater, false},
                                           HistoryCase{"FolderInItsPlaceWindowed", Damage::kFolder, true},
                                           HistoryCase{"GarbageInsideWindowed", Damage::kGarbageInside, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::e2e
