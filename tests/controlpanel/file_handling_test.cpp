// Opening, saving, exporting and importing through the control panel's file handling, with
// the window's questions answered by the test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/core/settings_block_area.h"
#include "controlpanel/core/settings_stream.h"
#include "panel_fixture.h"
#include "protocol/string_cipher.h"

namespace tavrel::controlpanel {
namespace {

using testing::ClientImage;
using testing::FakeUi;
using testing::ReadAll;
using testing::WriteAll;

class FileHandlingTest : public ::testing::Test {
 protected:
  std::string Client(const std::string& name, const Bytes& block = {}) {
    return testing::WriteClient(dir_.File(name), block);
  }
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

TEST(SettingsFileNames, TakeOneTcsExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"policy", "policy.tcs"}, {"policy.TCS", "policy.tcs"}, {"a.tcs.old", "a.tcs"}, {"/x/b.Tcs", "/x/b.tcs"}};
  for (const auto& [chosen, file] : cases) EXPECT_EQ(WithExt(WithoutExt(chosen)), file) << chosen;
  EXPECT_EQ(WithExt("a.tcs.old"), "a.tcs.old");
}

TEST_F(FileHandlingTest, OpeningLoadsTheBlockAndSavingWritesTheEdits) {
  const std::string client = Client("Tavrel");
  ui_.program_files = {client};
  files_.sOpenProgram();
  EXPECT_TRUE(files_.unlocked());
  EXPECT_TRUE(ui_.save);
  EXPECT_EQ(ui_.caption, "Tavrel Control Panel (" + client + ")");
  form_.SetChecked("CRestrictTray", true);
  form_.SetText("ESecurityLink", "links");
  files_.sSaveProgram();
  EXPECT_TRUE(ui_.confirms.empty());

  FormValues reread;
  FakeUi ui2;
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

  const std::string own = dir_.File("TavrelCP");
  WriteAll(own, ClientImage() + std::string("tavrel Control") + " Panel Application");
  const std::string none = dir_.File("other");
  WriteAll(none, std::string(1000, 'q'));
  const std::string twice = dir_.File("twice");
  WriteAll(twice, ClientImage() + ClientImage());
  for (const std::string& bad : {own, none, twice}) {
    files_.sOpenProgram(good);
    ui_.messages.clear();
    files_.sOpenProgram(bad);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{std::string(kNotApplication)}) << bad;
    EXPECT_FALSE(ui_.save) << bad;
    EXPECT_EQ(ui_.caption, "Tavrel Control Panel");
    files_.sSaveProgram();
    EXPECT_EQ(ReadAll(good), before) << bad;
  }
}

TEST_F(FileHandlingTest, AProtectedFileAsksForItsCodeAndAWrongCodeChangesNothing) {
  const std::string client = Client("Tavrel", Protected("S3cret"));
  const std::string before = ReadAll(client);

  ui_.codes = {"wrong", "s3cret", std::nullopt};  // letter case counts
  files_.sOpenProgram(client);
  EXPECT_EQ(ui_.code_prompts, 3);
  EXPECT_FALSE(files_.unlocked());
  EXPECT_FALSE(ui_.save);
  EXPECT_FALSE(form_.Checked("CExit"));
  files_.sSaveProgram();
  EXPECT_EQ(ReadAll(client), before);

  ui_.codes = {"nope", "S3cret"};
  files_.sOpenProgram(client);
  EXPECT_TRUE(files_.unlocked());
  EXPECT_EQ(form_.Text("ESecurityGlobal"), "S3cret");
  EXPECT_TRUE(form_.Checked("CExit"));
  files_.sSaveProgram();
  EXPECT_EQ(cDecryptString(GetGlobalCode(sReadStreamExe(client))), "S3cret");
  const std::string log = ReadAll(log_.path());
  for (const char* secret : {"S3cret", "nope", "wrong"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(FileHandlingTest, SavingAReadOnlyFileAsksAgainAndOversizedBlocksAreRefusedOnce) {
  const std::string client = Client("Tavrel");
  files_.sOpenProgram(client);
  const std::string before = ReadAll(client);
  ::chmod(client.c_str(), 0555);
  form_.SetChecked("CExit", true);
  for (int answer : {1, 2, 3}) {
    ui_.confirms.clear();
    ui_.answers = {0, answer};  // Yes once, then stop
    files_.sSaveProgram();
    EXPECT_EQ(ui_.confirms.size(), 2u);
    EXPECT_EQ(ui_.confirms.front(), kSaveAgain);
    EXPECT_EQ(ReadAll(client), before);
  }
  ::chmod(client.c_str(), 0755);

  for (int i = 0; i < 3000; ++i) form_.AddItem("CStatus", "A status text long enough to fill the block.");
  ui_.confirms.clear();
  files_.sSaveProgram();
  EXPECT_TRUE(ui_.confirms.empty());
  EXPECT_EQ(ui_.messages.back(), kTooLarge);
  EXPECT_EQ(ReadAll(client), before);
}

TEST_F(FileHandlingTest, ExportThenImportRoundTripsAllButTheSecurityCodes) {
  const std::string client = Client("Tavrel");
  files_.sOpenProgram(client);
  form_.SetChecked("RReceiveChatDisabled", true);
  form_.AddItem("CNetworkExclude", "W=Users");
  form_.SetText("ESecurityGlobal", "G1");
  form_.SetText("ESecurityLink", "L1");
  form_.SetChecked("CSecurityGlobalRequire", true);
  ui_.export_files = {dir_.File("policy.TCS.old")};
  files_.sSaveExport();
  const std::string exported = ReadAll(dir_.File("policy.tcs"));
  ASSERT_FALSE(exported.empty());
  EXPECT_EQ(exported, sCreateStream(form_, false));

  FormValues other;
  FakeUi other_ui;
  FileHandling other_files(other, other_ui, log_);
  other.SetText("ESecurityGlobal", "mine");
  other_ui.import_files = {dir_.File("policy.tcs")};
  other_files.sOpenImport();
  EXPECT_TRUE(other.Checked("RReceiveChatDisabled"));
  EXPECT_EQ(other.Items("CNetworkExclude"), std::vector<std::string>{"W=Users"});
  EXPECT_EQ(other.Text("ESecurityGlobal"), "mine");
  EXPECT_EQ(other.Text("ESecurityLink"), "");
  EXPECT_FALSE(other.Checked("CSecurityGlobalRequire"));
  EXPECT_TRUE(other_ui.import_export);
  EXPECT_FALSE(other_ui.save);  // no program file open

  other_ui.import_files = {dir_.File("missing.tcs")};
  other_files.sOpenImport();
  EXPECT_EQ(other_ui.messages.back(), kImportFailed);
  EXPECT_TRUE(other.Items("CNetworkExclude").empty());  // the form stays cleared
}

TEST_F(FileHandlingTest, TheRecentListHoldsFourNewestFirst) {
  std::vector<std::string> names;
  for (const char* n : {"a", "b", "c", "d", "e"}) names.push_back(Client(n));
  for (const auto& n : names) files_.sOpenProgram(n);
  EXPECT_EQ(files_.recent(), (std::vector<std::string>{names[4], names[3], names[2], names[1]}));
  files_.sOpenProgram(names[4]);
  EXPECT_EQ(files_.recent().size(), 4u);
  EXPECT_EQ(files_.recent().front(), names[4]);
  files_.sOpenProgram(names[2]);
  EXPECT_EQ(files_.recent(), (std::vector<std::string>{names[2], names[4], names[3], names[2]}));
}

}  // namespace
}  // namespace tavrel::controlpanel
