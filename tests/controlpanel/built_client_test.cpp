// The control panel against a copy of the built headless client: the block it writes moves the
// client's server port and sets its identity at the next start, seen by a user on the real
// server; the capacity and the global code hold on the real program file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "controlpanel/core/file_handling.h"
#include "controlpanel/core/program_file.h"
#include "controlpanel/core/settings_stream.h"
#include "e2e_fixture.h"
#include "panel_fixture.h"
#include "platform/network_account.h"
#include "tests/e2e/client_folder.h"

namespace tavrel::e2e {
namespace {

namespace cm = tavrel::testing::client_msg;
using controlpanel::FileHandling;
using controlpanel::FormValues;
using controlpanel::testing::FakeUi;
using controlpanel::testing::ReadAll;

// A user's client folder whose program is a copy of the built client, as an administrator
// hands it out; the location names the server without a port.
class CopiedClient {
 public:
  explicit CopiedClient(const std::string& uid) {
    test_support::WriteClientFolder(dir_.path(), uid, "127.0.0.1", TAVREL_HEADLESS_PROGRAM);
    std::filesystem::remove(program());
    std::filesystem::copy_file(TAVREL_HEADLESS_PROGRAM, program());
  }
  std::string program() const { return dir_ / "program/Tavrel"; }
  std::string File(const std::string& name) const { return dir_ / name; }
  ChildProcess::Options Run() const {
    return test_support::ClientRun(dir_.path(), {"/SUPPRESS"}, client::testing::FreeUdpPort());
  }

 private:
  TempFolder dir_{"tavrel-cp-client"};
};

class BuiltClient : public ServerFixture {
 protected:
  TempFolder panel_dir_{"tavrel-cp-panel"};
  LogWriter log_{std::string(panel_dir_ / "TavrelCp.log"), "Tavrel (3.5.0.1): "};
};

TEST_F(BuiltClient, TheBuiltProgramHoldsTheMarkerOnce) {
  EXPECT_EQ(controlpanel::ScanFileAll(TAVREL_HEADLESS_PROGRAM, controlpanel::testing::Marker(), false).size(), 1u);
  EXPECT_TRUE(controlpanel::sReadStreamExe(TAVREL_HEADLESS_PROGRAM).empty());
}

TEST_F(BuiltClient, AWrittenBlockMovesThePortAndSetsTheIdentityAtTheNextStart) {
  StartServer(106);
  auto observer = Scripted(CreateUniqueID(), "Rolf");
  ASSERT_TRUE(observer);
  const std::string uid = CreateUniqueID();
  CopiedClient client(uid);

  FormValues form;
  FakeUi ui;
  FileHandling files(form, ui, log_);
  files.sOpenProgram(client.program());
  ASSERT_TRUE(files.unlocked()) << ui.messages.size();
  form.SetText("ESTCPBasePort", std::to_string(port_));
  form.SetChecked("RIdentityAlways", true);
  form.SetChecked("RIdentityLogin", true);
  files.sSaveProgram();
  ASSERT_TRUE(ui.confirms.empty() && ui.messages.empty());

  // Without the block the identity would be the machine's name.
  platform::LinuxNetworkAccountSource account;
  const std::string login = account.LoggedOnUser();
  ASSERT_FALSE(login.empty());
  ASSERT_NE(login, account.HostName());
  ChildProcess running(client.Run());
  std::vector<Received> seen;
  std::string identity;
  const bool online = server::life_test::WaitUntil(
      [&] {
        for (auto& r : observer->Drain(20ms)) {
          if (r.number != cm::kStatus) continue;
          const StatusRecord s = ReadStatus(r.record);
          if (s.uid == uid && s.status_code == 1) identity = s.identity;
        }
        return !identity.empty() || !running.running();
      },
      60s);
  ASSERT_TRUE(online && !identity.empty()) << server::life_test::ReadFile(client.File("program/Tavrel.log"))
                                           << ServerTail();
  EXPECT_EQ(identity, login);
  ASSERT_TRUE(running.Signal(SIGTERM));
  EXPECT_EQ(running.Wait(60s), 0);
}

TEST_F(BuiltClient, CapacityAndGlobalCodeHoldOnTheProgramFile) {
  CopiedClient client(CreateUniqueID());
  const std::string program = client.program();
  using controlpanel::WriteResult;
  ASSERT_EQ(controlpanel::sWriteStreamExe(program, Bytes(controlpanel::kBlockCapacity, '\0')), WriteResult::kWritten);
  const std::string full = ReadAll(program);
  EXPECT_EQ(controlpanel::sWriteStreamExe(program, Bytes(controlpanel::kBlockCapacity + 1, '\0')),
            WriteResult::kTooLarge);
  EXPECT_EQ(ReadAll(program), full);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // Protect it, then a wrong code changes nothing.
  FormValues form;
  FakeUi ui;
  FileHandling files(form, ui, log_);
  files.sOpenProgram(program);
  ASSERT_TRUE(files.unlocked());
  form.SetText("ESecurityGlobal", "Open Sesame");
  form.SetChecked("CExit", true);
  files.sSaveProgram();
  const std::string locked = ReadAll(program);

  FormValues other;
  FakeUi other_ui;
  FileHandling other_files(other, other_ui, log_);
  other_ui.codes = {"open sesame", std::nullopt};
  other_files.sOpenProgram(program);
  EXPECT_EQ(other_ui.code_prompts, 2);
  EXPECT_FALSE(other_files.unlocked());
  other.SetChecked("CExit", false);
  other_files.sSaveProgram();
  EXPECT_EQ(ReadAll(program), locked);
  EXPECT_EQ(locked.find("Open Sesame"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::e2e
