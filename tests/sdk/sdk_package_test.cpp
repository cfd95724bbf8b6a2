// The installed package: `cmake --install` of the component into a scratch prefix, the example
// configured and built there against it alone, and the example exchanging a message with a
// running headless client through the built server: the client's receipt as the server reports
// it to a fake audit server, and the client's answering message as the example prints it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/client_folder.h"
#include "tests/sdk/sdk_fixture.h"
#include "tests/sdk/audited_server.h"
#include "tests/support/loopback.h"

namespace tavrel::sdk::test {
namespace {

namespace fs = std::filesystem;
using server::life_test::ChildProcess;
using server::life_test::ReadFile;
using server::life_test::TempFolder;
using server::pipe_test::PipeServer;

// Runs a program with its output appended to `log`; its exit code, or nothing after the time.
std::optional<int> RunLogged(const std::string& program, const std::vector<std::string>& arguments, const std::string& log,
                       std::chrono::milliseconds timeout, std::map<std::string, std::string> environment = {}) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exec \"$0\" \"$@\" >>\"$TAVREL_TEST_OUTPUT\" 2>&1", program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = std::move(environment);
  options.environment["TAVREL_TEST_OUTPUT"] = log;
  ChildProcess child(options);
  return child.Wait(timeout);
}

TEST(SdkPackage, TheExampleBuiltAgainstTheInstalledPackageExchangesAMessage) {
  TempFolder scratch("tavrel-sdk-package");
  const std::string log = scratch / "build.log";
  const std::string prefix = scratch / "prefix";
  ASSERT_EQ(RunLogged(TAVREL_CMAKE, {"--install", TAVREL_BINARY_DIR, "--component", "sdk", "--prefix", prefix}, log, 120s), 0)
      << ReadFile(log);
  // Only the package: headers, libraries, CMake files, pkg-config; no internals.
  EXPECT_TRUE(fs::exists(prefix + "/include/tavrel/sdk/ksdk.h"));
  EXPECT_TRUE(fs::exists(prefix + "/include/tavrel/sdk/qt_main_thread.h"));
  EXPECT_FALSE(fs::exists(prefix + "/include/protocol"));
  EXPECT_TRUE(fs::exists(prefix + "/" TAVREL_SDK_LIBDIR "/cmake/TavrelSDK/TavrelSDKConfig.cmake"));
  const std::string pc = ReadFile(prefix + "/" TAVREL_SDK_LIBDIR "/pkgconfig/tavrel-sdk.pc");
  EXPECT_NE(pc.find("-ltavrelsdk"), std::string::npos) << pc;

  fs::copy(TAVREL_EXAMPLE_DIR, scratch / "example", fs::copy_options::recursive);
  const std::string build = scratch / "build";
  ASSERT_EQ(RunLogged(TAVREL_CMAKE,
                {"-S", scratch / "example", "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
                 "-DCMAKE_CXX_COMPILER=" TAVREL_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=Release",
                 "-DCMAKE_EXE_LINKER_FLAGS=" TAVREL_EXAMPLE_LINK_FLAGS},
                log, 120s),
            0)
      << ReadFile(log);
  ASSERT_EQ(RunLogged(TAVREL_CMAKE, {"--build", build, "-j", "2"}, log, 240s), 0) << ReadFile(log);
  const std::string example = build + "/tavrel_sdk_example";
  ASSERT_TRUE(fs::exists(example));

  // Built through pkg-config alone, the example finds the library by the package's run path: it
  // starts and says how it is used (a missing library would end it with 127).
  const std::string plain = scratch / "plain_example";
  ASSERT_EQ(RunLogged("/bin/sh",
                      {"-c", "exec \"$0\" -O0 \"$1\" $(pkg-config --cflags --libs tavrel-sdk) $2 -o \"$3\"",
                       TAVREL_CXX_COMPILER, scratch / "example/sdk_example.cpp", TAVREL_EXAMPLE_LINK_FLAGS, plain},
                      log, 240s, {{"PKG_CONFIG_PATH", prefix + "/" TAVREL_SDK_LIBDIR "/pkgconfig"}}),
            0)
      << ReadFile(log);
  const std::string usage = scratch / "usage.log";
  EXPECT_EQ(RunLogged(plain, {}, usage, 60s), 2) << ReadFile(usage);
  EXPECT_NE(ReadFile(usage).find("usage: "), std::string::npos) << ReadFile(usage);
  // A UID with its braces doubled (as a reader who wrote "{<UID>}" around the printed one) or
  // without them is refused at once, before any logon.
  const std::string good = CreateUniqueID();
  for (const std::vector<std::string>& uids :
       {std::vector<std::string>{"{" + good + "}", good}, {good, good.substr(1, 36)}}) {
    EXPECT_EQ(RunLogged(plain, {"127.0.0.1:9", uids[0], uids[1], "Hello"}, usage, 60s), 2) << ReadFile(usage);
    EXPECT_NE(ReadFile(usage).find("is not a UID"), std::string::npos) << ReadFile(usage);
  }

  // The server, reporting to a fake audit server, and a headless client that keeps running.
  server::audit_test::AuditListener listener;
  PipeServer server("S");
  auto audit = StartAudited(server, listener);
  ASSERT_TRUE(audit);
  const std::string address = "127.0.0.1:" + std::to_string(server.client_port());
  auto watcher = server.Online(CreateUniqueID(), "Watcher");
  ASSERT_TRUE(watcher);

  TempFolder client_dir("tavrel-sdk-client");
  const std::string client_uid = CreateUniqueID();
  test_support::WriteClientFolder(client_dir.path(), client_uid, address, TAVREL_HEADLESS_PROGRAM);
  const ChildProcess::Options client = test_support::ClientRun(client_dir.path(), {"/SUPPRESS"}, test_support::FreeUdpPort());
  ChildProcess running(client);
  ASSERT_TRUE(PipeServer::WaitStatus(*watcher, client_uid, 1)) << ReadFile(client_dir / "program/Tavrel.log");

  // The example: logs on, sends its message, waits for one.
  const std::string own_uid = CreateUniqueID();
  const std::string output = scratch / "example.out";
  ChildProcess::Options run_example;
  run_example.program = "/bin/sh";
  run_example.arguments = {"-c", "exec \"$0\" \"$@\" >\"$TAVREL_TEST_OUTPUT\" 2>&1", example, address, own_uid,
                           client_uid, "Hello from the example", "90"};
  run_example.environment = {{"TAVREL_TEST_OUTPUT", output}};
  ChildProcess example_run(run_example);
  ASSERT_TRUE(PipeServer::WaitStatus(*watcher, own_uid, 1)) << ReadFile(output);

  // The client's receipt of the example's message, as the server reports it.
  std::string sent_mid;
  ASSERT_TRUE(Eventually([&] {
    const std::string text = ReadFile(output);
    const auto at = text.find("sent ");
    if (at == std::string::npos) return false;
    sent_mid = text.substr(at + 5, 38);
    return sent_mid.size() == 38;
  }, 60s)) << ReadFile(output);
  bool receipt = false;
  ASSERT_TRUE(Eventually([&] {
    while (auto got = audit->ReadUntil(405, 500ms)) {
      receipt = receipt || (got->record.cGetString(10) == client_uid && got->record.cGetString(101) == sent_mid &&
                            got->record.cGetInteger(122) == 2);
    }
    return receipt;
  }, 60s)) << ReadFile(client_dir / "program/Tavrel.log");

  // The client answers the receipt request with a message of its own, which the example prints
  // before it ends.
  EXPECT_EQ(example_run.Wait(120s), 0) << ReadFile(output);
  const std::string printed = ReadFile(output);
  EXPECT_NE(printed.find("message from "), std::string::npos) << printed;
  EXPECT_NE(printed.find("(From the SDK example)"), std::string::npos) << printed;
  server.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::sdk::test
