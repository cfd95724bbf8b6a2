// The client's one composition root: every part of the core that keeps personal tables (the
// locations, the identity and the certificate as well as start-up and the history) shares one
// set of tables with its message and notice outputs, so a folder without write access is shown
// and logged once per run whichever table meets it first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "session_fixture.h"
#include "temp_dir.h"
#include "without_write_access.h"

namespace tavrel::client {
namespace {

TEST(CompositionRoot, AccessDeniedOnIdentityOrCertificateIsShownAndLoggedOncePerRun) {
  tavrel::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  const std::string program = dir.File("program");
  const std::string files = dir.File("files");
  ASSERT_EQ(::mkdir(program.c_str(), 0777), 0);
  ::chmod(program.c_str(), 0777);
  ASSERT_EQ(::mkdir(files.c_str(), 0700), 0);
  const std::uint16_t control_port = client::testing::FreeUdpPort();

  const auto lines = test_support::RunWithoutWriteAccess(files, [&] {
    RuntimeOptions options;
    options.program_file = program + "/Tavrel";
    options.user_settings = program + "/config";
    options.machine_settings = program + "/config";
    options.control_port = control_port;
    options.idle = std::make_unique<ManualIdleSource>();
    ClientRuntime runtime(std::move(options));
    // The identity first (the links' and session's side), then start-up's own history table.
    runtime.identity().CreateTDIdentity(files + "/MyIdentity");
    runtime.startup().history();
    runtime.startup().tables().CreateTable(kHistoryLayout, files + "/MyHistory");
    runtime.certificate().OpenTDCertificate(files + "/MyCertificate", false);
    std::vector<std::string> out;
    for (const std::string& call : runtime.windows().calls()) {
      if (call.starts_with("TFMsg.Execute")) out.push_back("shown");
    }
    std::ifstream log(program + "/Tavrel.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string denied = "Access to " + files + "/MyIdentity is denied.";
    std::size_t at = 0;
    while ((at = text.str().find(denied, at)) != std::string::npos) {
      out.push_back("logged");
      at += denied.size();
    }
    return out;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"shown", "logged"}));
}

}  // namespace
}  // namespace tavrel::client
