// Main-thread delivery through the Qt adapter: with VCL every handshake and dispatch event
// fires in the application's thread while the receive thread waits; the disconnect event stays
// in the receive thread; a component destroyed while a record waits for the main thread goes
// away without waiting for it.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tavrel/sdk/qt_main_thread.h"
#include "tests/sdk/sdk_fixture.h"
#include "tests/support/qt_wait.h"

namespace tavrel::sdk::test {
namespace {

int argc = 1;
char name[] = "sdk_main_thread_tests";
char* argv[] = {name, nullptr};

using test_support::WaitEvents;
using namespace std::chrono_literals;

TEST(SdkMainThread, EventsFireInTheApplicationThread) {
  QCoreApplication app(argc, argv);
  ScriptedServer server;
  Recorder events;
  {
    TKSDK sdk;
    events.Attach(sdk);
    qt::DeliverOnQtMainThread(sdk);
    EXPECT_TRUE(sdk.VCL());
    sdk.SetIP(server.address());
    ASSERT_TRUE(sdk.Connect());
    ASSERT_TRUE(server.Accept());
    std::thread script([&] {
      EXPECT_TRUE(server.LogOn("{00000000-0000-0000-0000-00000000000A}"));
      TaggedRecord command = TaggedRecord::WithMessage(6);
      EXPECT_TRUE(server.Send(command));
    });
    const bool commanded = WaitEvents([&] { return events.Count("command:") == 1; }, 30s);
    script.join();
    ASSERT_TRUE(commanded);
    server.link().Close();
    ASSERT_TRUE(WaitEvents([&] { return events.Count("disconnected") == 1; }, 30s));
    const auto all = events.events();
    const auto threads = events.threads();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == "disconnected") EXPECT_NE(threads[i], std::this_thread::get_id());
      else EXPECT_EQ(threads[i], std::this_thread::get_id()) << all[i];
    }
    EXPECT_GE(all.size(), 6u);
  }
}

TEST(SdkMainThread, DestroyedWhileARecordWaitsForTheMainThread) {
  QCoreApplication app(argc, argv);
  ScriptedServer server;
  Recorder events;
  auto sdk = std::make_unique<TKSDK>();
  events.Attach(*sdk);
  qt::DeliverOnQtMainThread(*sdk);
  sdk->SetIP(server.address());
  ASSERT_TRUE(sdk->Connect());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Greet());
  // The greeting now waits in the application's queue, which nobody runs.
  std::this_thread::sleep_for(100ms);
  sdk.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace tavrel::sdk::test
