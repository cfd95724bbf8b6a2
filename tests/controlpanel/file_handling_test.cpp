// Opening, saving, exporting and importing through the control panel's file handling, with
// the window's questions answered by the test.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "client/core/settings_block_area.h"
#include "controlpanel/core/settings_stream.h"
#include "panel_fixture.h"
#include "protocol/string_cipher.h"
#include "tests/platform/without_write_access.h"

namespace tavrel::controlpanel {
namespace {

using testing::ClientImage;
using testing::FakeUi;
using testing::ReadAll;
using testing::WriteAll;

// Each test gets a fresh temporary folder for its log and client files. files_ is declared after
// form_, ui_ and log_ because members are built in declaration order, and it takes references to
// all three when it is constructed.
class FileHandlingTest : public ::testing::Test {
 protected:
  // Writes a client image carrying `block` (no settings when it is empty) under the test's folder
  // and returns the path. That lets each test start from a file the panel accepts.
  std::string Client(const std::string& name, const Bytes& block = {}) {
    return testing::WriteClient(dir_.File(name), block);
  }
  // Builds the block that a protected client would hold: the global code is set and CExit is
  // checked, with `true` passed where the export further down passes `false`.
  static Bytes Protected(const std::string& code) {
    FormValues form;
    form.SetText("ESecurityGlobal", code);
    form.SetChecked("CExit", true);
    return sCreateStream(form, true);
  }

  tavrel::testing::TempDir dir_;
  LogWriter log_{dir_.File("TavrelCp.log"), "Tavrel (3.5.0.1): "};
  FormValues form_;
  FakeUi ui_;
  FileHandling files_{form_, ui_, log_};
};

// Strips the extension and then adds ".tcs", as a chosen save name would be treated. For example,
// "a.tcs.old" loses ".old" and keeps ".tcs", and "policy.TCS" comes back lower-cased.
TEST(SettingsFileNames, TakeOneTcsExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"policy", "policy.tcs"}, {"policy.TCS", "policy.tcs"}, {"a.tcs.old", "a.tcs"}, {"/x/b.Tcs", "/x/b.tcs"}};
  for (const auto& [chosen, file] : cases) EXPECT_EQ(WithExt(WithoutExt(chosen)), file) << chosen;
  // WithExt on its own does not strip anything, so a name that already has an extension stays as
  // it is; callers must call WithoutExt first.
  EXPECT_EQ(WithExt("a.tcs.old"), "a.tcs.old");
}

TEST_F(FileHandlingTest, OpeningLoadsTheBlockAndSavingWritesTheEdits) {
  const std::string client = Client("Tavrel");
  ui_.program_files = {client};
  // With no path given, the open asks the fake window for a file and takes the first entry of
  // program_files.
  files_.sOpenProgram();
  EXPECT_TRUE(files_.unlocked());
  EXPECT_TRUE(ui_.save);
  EXPECT_EQ(ui_.caption, "Tavrel Control Panel (" + client + ")");
  form_.SetChecked("CRestrictTray", true);
  form_.SetText("ESecurityLink", "links");
  files_.sSaveProgram();
  // No confirm means the save succeeded at the first try and needed no retry question.
  EXPECT_TRUE(ui_.confirms.empty());

  FormValues reread;
  FakeUi ui2;
  // A second, independent FileHandling reads the file back, so the values checked below come from
  // disk and not from the first form.
  FileHandling files2(reread, ui2, log_);
  files2.sOpenProgram(client);
  EXPECT_TRUE(reread.Checked("CRestrictTray"));
  EXPECT_EQ(reread.Text("ESecurityLink"), "links");
  // Never the code in the clear, in the file or in the log.
  EXPECT_EQ(ReadAll(client).find("links"), std::string::npos);
  EXPECT_EQ(ReadAll(log_.path()).find("links"), std::string::npos);
}

TEST_F(FileHandlingTest, ARefusedFileDisarmsSaveOnTheFileOpenedBefore) {
  const std::string good = Client("Tavrel");
  files_.sOpenProgram(good);
  ASSERT_TRUE(ui_.save);
  const std::string before = ReadAll(good);

  // Three files that must each be refused: a client image followed by the panel's own text, a file
  // with no image at all, and a file holding two images.
  const std::string own = dir_.File("TavrelCP");
  WriteAll(own, ClientImage() + std::string("tavrel Control") + " Panel Application");
  const std::string none = dir_.File("other");
  WriteAll(none, std::string(1000, 'q'));
  const std::string twice = dir_.File("twice");
  WriteAll(twice, ClientImage() + ClientImage());
  for (const std::string& bad : {own, none, twice}) {
    // The good file is reopened before each bad one, so every refusal is tested against a save
    // that was armed just before.
    files_.sOpenProgram(good);
    ui_.messages.clear();
    files_.sOpenProgram(bad);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{std::string(kNotApplication)}) << bad;
    EXPECT_FALSE(ui_.save) << bad;
    EXPECT_EQ(ui_.caption, "Tavrel Control Panel");
    // The save after a refusal must not fall back to the file opened earlier; it stays
    // byte-for-byte the same.
    files_.sSaveProgram();
    EXPECT_EQ(ReadAll(good), before) << bad;
  }
}

TEST_F(FileHandlingTest, AProtectedFileAsksForItsCodeAndAWrongCodeChangesNothing) {
  const std::string client = Client("Tavrel", Protected("S3cret"));
  const std::string before = ReadAll(client);

  // Queued answers are a wrong code, the right code in the wrong letter case, and then nullopt,
  // which cancels. That makes three prompts and leaves the file locked, with the form not loaded.
  ui_.codes = {"wrong", "s3cret", std::nullopt};  // letter case counts
  files_.sOpenProgram(client);
  EXPECT_EQ(ui_.code_prompts, 3);
  EXPECT_FALSE(files_.unlocked());
  EXPECT_FALSE(ui_.save);
  EXPECT_FALSE(form_.Checked("CExit"));
  files_.sSaveProgram();
  EXPECT_EQ(ReadAll(client), before);

  // One more wrong code, then the exact code: the file unlocks and the form shows the stored
  // settings.
  ui_.codes = {"nope", "S3cret"};
  files_.sOpenProgram(client);
  EXPECT_TRUE(files_.unlocked());
  EXPECT_EQ(form_.Text("ESecurityGlobal"), "S3cret");
  EXPECT_TRUE(form_.Checked("CExit"));
  files_.sSaveProgram();
  // The stored code decrypts back to the one typed, so the save re-encrypts it and does not drop
  // it.
  EXPECT_EQ(cDecryptString(GetGlobalCode(sReadStreamExe(client))), "S3cret");
  const std::string log = ReadAll(log_.path());
  for (const char* secret : {"S3cret", "nope", "wrong"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// A save that cannot be made says why: a read-only file, a file or folder this user may not write
// (as the installed client is to everyone but root), a file that changed meanwhile, a block too
// large; only a failure that may pass (here the system's file size limit, as a full disk would)
// asks to try again. A running client is no reason at all: the file is replaced whole.
TEST_F(FileHandlingTest, AFailedSaveNamesItsCauseAndOnlyAPassingOneAsksAgain) {
  const std::string client = Client("Tavrel");
  files_.sOpenProgram(client);
  const std::string before = ReadAll(client);
  form_.SetChecked("CExit", true);
  // Each failed save resets the fake window's records, queues the retry answers and checks that
  // the file still holds `before`.
  const auto save = [&](std::vector<int> answers = {}) {
    ui_.messages.clear();
    ui_.confirms.clear();
    ui_.answers = std::move(answers);
    files_.sSaveProgram();
    EXPECT_EQ(ReadAll(client), before);
  };

  ::chmod(client.c_str(), 0555);
  // Mode 0555 leaves the file readable but not writable for its owner. The save is refused with a
  // single message and asks no retry question.
  save();
  EXPECT_EQ(ui_.messages, std::vector<std::string>{ReadOnlyText(client)});
  EXPECT_TRUE(ui_.confirms.empty());
  ::chmod(client.c_str(), 0755);

  // Another user, whom the folder does not let write a copy to rename over the file.
  const std::vector<std::string> told = test_support::RunWithoutWriteAccess(dir_.path(), [&] {
    FormValues form;
    FakeUi ui;
    FileHandling files(form, ui, log_);
    files.sOpenProgram(client);
    form.SetChecked("CExit", true);
    files.sSaveProgram();
    std::vector<std::string> lines = ui.messages;
    lines.insert(lines.end(), ui.confirms.begin(), ui.confirms.end());
    // Line breaks are folded to '|' so that a multi-line message can be compared as one string.
    for (std::string& line : lines) std::replace(line.begin(), line.end(), '\n', '|');
    return lines;
  });
  std::string denied = AccessDeniedText(client);
  std::replace(denied.begin(), denied.end(), '\n', '|');
  EXPECT_EQ(told, std::vector<std::string>{denied});
  EXPECT_EQ(ReadAll(client), before);

  // The system's limit on file sizes refuses the copy: Yes tries again, then No stops.
  {
    // Ignoring SIGXFSZ makes a write past the size limit fail with EFBIG instead of killing the
    // test process.
    const auto kept_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit kept{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
    rlimit small = kept;
    // 1024 bytes is smaller than the client image, so writing the copy fails part-way through.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Answer 0 (Yes) retries and answer 1 (No) stops, so the same question is asked twice and no
    // plain message follows.
    save({0, 1});
    ::setrlimit(RLIMIT_FSIZE, &kept);
    std::signal(SIGXFSZ, kept_signal);
    const std::string limit = SaveFailedText(client, std::strerror(EFBIG));
    EXPECT_EQ(ui_.confirms, (std::vector<std::string>{limit, limit}));
    EXPECT_TRUE(ui_.messages.empty());
  }

  // Three thousand long entries go past the block's capacity, so the save reports kTooLarge and
  // does not offer a retry.
  for (int i = 0; i < 3000; ++i) form_.AddItem("CStatus", "A status text long enough to fill the block.");
  save();
  EXPECT_EQ(ui_.messages, std::vector<std::string>{std::string(kTooLarge)});
  EXPECT_TRUE(ui_.confirms.empty());

  // Changed since it was opened: it no longer holds one settings area.
  WriteAll(client, before + before);
  // A file doubled since it was opened now holds two settings areas. The save refuses it as not an
  // application and leaves it unchanged.
  const std::string doubled = ReadAll(client);
  ui_.messages.clear();
  files_.sSaveProgram();
  EXPECT_EQ(ui_.messages, std::vector<std::string>{std::string(kNotApplication)});
  EXPECT_EQ(ReadAll(client), doubled);
}

TEST_F(FileHandlingTest, ExportThenImportRoundTripsAllButTheSecurityCodes) {
  const std::string client = Client("Tavrel");
  files_.sOpenProgram(client);
  form_.SetChecked("RReceiveChatDisabled", true);
  form_.AddItem("CNetworkExclude", "W=Users");
  form_.SetText("ESecurityGlobal", "G1");
  form_.SetText("ESecurityLink", "L1");
  form_.SetChecked("CSecurityGlobalRequire", true);
  // The chosen name "policy.TCS.old" is written as "policy.tcs", following the extension rule
  // tested above.
  ui_.export_files = {dir_.File("policy.TCS.old")};
  files_.sSaveExport();
  const std::string exported = ReadAll(dir_.File("policy.tcs"));
  ASSERT_FALSE(exported.empty());
  // The export is exactly the block built with `false`, and the checks on the import side show the
  // security codes are left out of it.
  EXPECT_EQ(exported, sCreateStream(form_, false));

  FormValues other;
  FakeUi other_ui;
  FileHandling other_files(other, other_ui, log_);
  // This security code was set before the import and must survive it, because an import does not
  // touch the security codes.
  other.SetText("ESecurityGlobal", "mine");
  other_ui.import_files = {dir_.File("policy.tcs")};
  other_files.sOpenImport();
  EXPECT_TRUE(other.Checked("RReceiveChatDisabled"));
  EXPECT_EQ(other.Items("CNetworkExclude"), std::vector<std::string>{"W=Users"});
  EXPECT_EQ(other.Text("ESecurityGlobal"), "mine");
  EXPECT_EQ(other.Text("ESecurityLink"), "");
  EXPECT_FALSE(other.Checked("CSecurityGlobalRequire"));
  EXPECT_TRUE(other_ui.import_export);
  // Import and export are enabled, but save stays off because this panel has no program file open.
  EXPECT_FALSE(other_ui.save);  // no program file open

  // A missing file ends with kImportFailed after the form was already cleared, so the earlier list
  // is gone.
  other_ui.import_files = {dir_.File("missing.tcs")};
  other_files.sOpenImport();
  EXPECT_EQ(other_ui.messages.back(), kImportFailed);
  EXPECT_TRUE(other.Items("CNetworkExclude").empty());  // the form stays cleared
}

TEST_F(FileHandlingTest, TheRecentListHoldsFourNewestFirst) {
  std::vector<std::string> names;
  for (const char* n : {"a", "b", "c", "d", "e"}) names.push_back(Client(n));
  // Opening a, b, c, d and e keeps only the four newest, e first; a is dropped.
  for (const auto& n : names) files_.sOpenProgram(n);
  EXPECT_EQ(files_.recent(), (std::vector<std::string>{names[4], names[3], names[2], names[1]}));
  // Opening the file already at the front leaves four entries, with it still first.
  files_.sOpenProgram(names[4]);
  EXPECT_EQ(files_.recent().size(), 4u);
  EXPECT_EQ(files_.recent().front(), names[4]);
  // Opening c again puts it in front and drops the last entry, b. The list ends c, e, d, c,
  // because the earlier entry for c stays where it was.
  files_.sOpenProgram(names[2]);
  EXPECT_EQ(files_.recent(), (std::vector<std::string>{names[2], names[4], names[3], names[2]}));
}

}  // namespace
}  // namespace tavrel::controlpanel
