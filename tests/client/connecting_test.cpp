// Connecting to a location: addresses and ports, dial-up with its retry question, the
// command-running dialer, and peer-to-peer locations.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace tavrel::client::testing {
namespace {

// Adds a helper to LinkFixture that makes a dial-up location whose address is a loopback listener,
// so a test can watch both the dial requests and whether records then reach the listener.
class ConnectingTest : public LinkFixture {
 protected:
  // A dial-up location "{DIAL}" whose line leads to the listener, in server mode.
  TLoc* DialLocation(const TestListener& listener) {
    state_.run.ServerMode = true;
    state_.start.SuppressMessages = true;
    TLoc* loc = links().locations().AddLocation("{DIAL}");
    loc->Type = kLocationDialNumber;
    // The address is the listener's loopback port, so records arriving at the listener show that
    // the link opened after the dial; the phone number is what the dial request carries.
    loc->IP = "127.0.0.1:" + std::to_string(listener.port());
    loc->Phone = "5551234";
    return loc;
  }
};

// Each case splits an address at its colon: the host is the text before it, and the port is the
// number after it, or 0 when that is missing or not numeric. Out-of-range numbers are returned as
// parsed. ServerPort keeps only ports from 1 to 65535 and otherwise falls back to the policy's
// ServerTCPPort, so "host:65536" parses to 65536 yet connects to 36001.
TEST_F(ConnectingTest, HostAndPortOfALocationsAddress) {
  struct Case {
    const char* address;
    const char* host;
    std::int32_t port;
    std::uint16_t connects_to;
  };
  state_.policy.ServerTCPPort = 36001;
  for (const Case& c : {Case{"10.0.0.5:36000", "10.0.0.5", 36000, 36000}, Case{"server.example", "server.example", 0, 36001},
                        Case{"host:", "host", 0, 36001}, Case{"host:abc", "host", 0, 36001},
                        Case{"host:0", "host", 0, 36001}, Case{"host:65536", "host", 65536, 36001},
                        Case{"host:-5", "host", -5, 36001}, Case{"host:65535", "host", 65535, 65535}}) {
    EXPECT_EQ(Connecting::cLocationHost(c.address), c.host) << c.address;
    EXPECT_EQ(Connecting::cLocationPort(c.address), c.port) << c.address;
    EXPECT_EQ(links().connecting().ServerPort(c.address), c.connects_to) << c.address;
  }
  // With no policy port either, the fallback is 35000.
  state_.policy.ServerTCPPort = 0;
  EXPECT_EQ(links().connecting().ServerPort("host"), 35000);
}

// Connecting to a peer location only records it as current: no keep-alive, no server link and no
// dial request.
TEST_F(ConnectingTest, APeerLocationOnlyBecomesCurrent) {
  TLoc* loc = links().locations().AddLocation("{PEER}");
  loc->Type = kLocationPeer;
  links().connecting().cConnect("{PEER}");
  EXPECT_EQ(state_.run.CurrentLocationID, "{PEER}");
  EXPECT_FALSE(links().connecting().keep_alive_active());
  EXPECT_FALSE(links().server().Connected());
  EXPECT_TRUE(dial_.requests.empty());
}

// A link that cannot even be opened (an interface address that does not parse) says so and
// keeps retrying like a refused connect.
TEST_F(ConnectingTest, ALinkThatDoesNotOpenIsShownAndRetried) {
  state_.run.ServerMode = true;
  state_.start.SuppressMessages = true;
  state_.start.TCPBasePort = 0;
  state_.start.ReconnectSpread = 30;
  // The interface is set through the protocol form and takes effect only after RefreshProtocol;
  // the status text then ends with a bracketed detail, and the reconnect timer is left running.
  FormControls& form = *settings_.protocol_form();
  form.SetChecked("CInterface", true);
  form.SetText("EInterface", "not.an.address");
  settings_.RefreshProtocol();
  const std::string id = AddServerLocation("127.0.0.1:1");
  links().connecting().cConnect(id);
  EXPECT_TRUE(windows_.status_text().starts_with("Unable to establish a connection. [")) << windows_.status_text();
  EXPECT_TRUE(windows_.status_text().ends_with("]"));
  EXPECT_FALSE(links().server().Connected());
  EXPECT_TRUE(links().connecting().reconnect_active());
}

TEST_F(ConnectingTest, AFailedDialAsksToRetryAndThenConnects) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  TLoc* loc = DialLocation(listener);
  loc->Username = "anna";
  loc->Password = "pw";
  // The first dial answers with an error text and the second with an empty string, which counts as
  // success; the scripted Yes to the retry question leads to the second dial.
  dial_.answers = {"RAS error 610: The Buffer Is Invalid.", ""};
  windows_.script().confirm.push_back({ConfirmAnswer::kYes, true});

  links().connecting().cConnect("{DIAL}");
  // Error 610 is turned into the wording about an invalid or missing phone number.
  EXPECT_TRUE(windows_.Called(
      "TFConfirm.Execute \"Tavrel was unable to connect.  Invalid or no phone number provided.  Do you want to try "
      "to connect again?\" (no box)"));
  // One request is made per answer; a number location dials by phone rather than by phonebook and
  // passes the location's password.
  ASSERT_EQ(dial_.requests.size(), 2u);
  EXPECT_FALSE(dial_.requests[0].by_phonebook);
  EXPECT_EQ(dial_.requests[0].phone, "5551234");
  EXPECT_EQ(dial_.requests[0].password, "pw");
  EXPECT_TRUE(links().link().dial_up_active);
  EXPECT_TRUE(WaitUntil([&] { return !listener.records.empty(); }, 5000));

  // Dial-up locations are never redialled; with no location left the line is hung up.
  state_.start.ReconnectSpread = 30;
  state_.run.CurrentLocationID.clear();
  // Killing the listener drops the server link; the disconnect is noticed asynchronously, hence
  // the wait before the hang-up count is checked.
  listener.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !links().server().Connected(); }, 5000));
  EXPECT_EQ(dial_.hang_ups, 1);
  EXPECT_FALSE(links().link().dial_up_active);
  EXPECT_FALSE(links().connecting().reconnect_active());
}

// A phonebook location dials by its entry name, and the question shows the error text without its
// "Dial-up error 4: " prefix. Answering No ends with one request, no dial-up state and an empty
// status bar.
TEST_F(ConnectingTest, ARefusedRetryEndsTheDial) {
  TLoc* loc = links().locations().AddLocation("{BOOK}");
  loc->Type = kLocationPhonebook;
  loc->PhonebookEntry = "Office";
  dial_.answers = {"Dial-up error 4: Error: Connection activation failed"};
  windows_.script().confirm.push_back({ConfirmAnswer::kNo, true});
  links().connecting().cConnect("{BOOK}");
  EXPECT_TRUE(windows_.Called(
      "TFConfirm.Execute \"Tavrel was unable to connect.  Error: Connection activation failed  Do you want to try to "
      "connect again?\" (no box)"));
  ASSERT_EQ(dial_.requests.size(), 1u);
  EXPECT_TRUE(dial_.requests[0].by_phonebook);
  EXPECT_EQ(dial_.requests[0].phonebook_entry, "Office");
  EXPECT_FALSE(links().link().dial_up_active);
  EXPECT_EQ(windows_.status_text(), "");
}

// The client closed while a dial waited: nothing is asked, nothing connects, and a line that
// came up meanwhile is hung up.
TEST_F(ConnectingTest, ADialThatEndsAfterTheClientClosedNeitherAsksNorConnects) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  DialLocation(listener);
  // The hook runs while the dial is in progress and marks the links as closing, so the dial's
  // outcome arrives after the close.
  dial_.meanwhile = [&] { links().SetClosing(); };
  // Both a failing and a succeeding answer are tried; only the succeeding one brings a line up,
  // which is why exactly one hang-up is counted after the loop.
  for (const std::string answer : {"Dial-up error 4: Error: Connection activation failed", ""}) {
    dial_.answers = {answer};
    dial_.requests.clear();
    windows_.script().confirm.push_back({ConfirmAnswer::kYes, true});
    links().connecting().cConnect("{DIAL}");
    EXPECT_TRUE(std::none_of(windows_.calls().begin(), windows_.calls().end(),
                             [](const std::string& c) { return c.starts_with("TFConfirm.Execute"); }))
        << answer;
    EXPECT_EQ(dial_.requests.size(), 1u) << answer;
    EXPECT_FALSE(links().link().dial_up_active) << answer;
  }
  EXPECT_EQ(dial_.hang_ups, 1);
  // Processing pending events gives any queued connect a chance to reach the listener before its
  // connections are counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(listener.connections, 0);
  EXPECT_FALSE(links().server().Connected() || links().server().ConnectPending());
}

TEST_F(ConnectingTest, DialerEventsShowInTheStatusBar) {
  // Status events read "Dialer: status (operation)" and errors read "Dialer: error"; listing the
  // phonebook fills the locations' phonebook list.
  links();  // wires the dialer's events
  dial_.on_status("Dialing", "Office");
  EXPECT_EQ(windows_.status_text(), "Dialer: Dialing (Office)");
  dial_.on_error("line busy");
  EXPECT_EQ(windows_.status_text(), "Dialer: line busy");
  dial_.ListPhonebook();
  EXPECT_EQ(links().locations().phonebook(), std::vector<std::string>{"Office"});
}

// The command dialer with small shell scripts in place of the network manager.
TEST(CommandDialUpTest, RunsTheEntryCommandAndReportsItsLines) {
  // %ENTRY% is replaced by the phonebook entry as one whole argument ($0 of the shell script), so
  // the semicolon in the entry stays text and never runs. Each output line is reported with the
  // operation "Dial" or "Hang up", between "Dialing" and "Connected" events that carry the entry.
  DialCommands commands;
  commands.entry = {"/bin/sh", "-c", "echo activating \"$0\"; echo done", "%ENTRY%"};
  commands.hang_up = {"/bin/sh", "-c", "echo down \"$0\"", "%ENTRY%"};
  CommandDialUp dial(commands);
  std::vector<std::string> lines;
  dial.on_status = [&](std::string_view status, std::string_view operation) {
    lines.push_back(std::string(status) + "|" + std::string(operation));
  };
  DialRequest request;
  request.phonebook_entry = "Office; rm -rf /";
  std::string failure;
  ASSERT_TRUE(dial.Dial(request, failure)) << failure;
  dial.HangUp();
  EXPECT_EQ(lines, (std::vector<std::string>{"Dialing|Office; rm -rf /", "activating Office; rm -rf /|Dial",
                                             "done|Dial", "Connected|Office; rm -rf /", "down Office; rm -rf /|Hang up"}));
}

TEST(CommandDialUpTest, AFailureGivesTheErrorTextAndTheErrorEvent) {
  DialCommands commands;
  // A non-zero exit gives "Dial-up error <status>: <standard error line>", both as the failure
  // text and through on_error; a program that cannot be started also fails.
  commands.entry = {"/bin/sh", "-c", "echo 'Error: The buffer is invalid' >&2; exit 3"};
  CommandDialUp dial(commands);
  std::string reported;
  dial.on_error = [&](std::string_view error) { reported = std::string(error); };
  std::string failure;
  EXPECT_FALSE(dial.Dial(DialRequest{}, failure));
  EXPECT_EQ(failure, "Dial-up error 3: Error: The buffer is invalid");
  EXPECT_EQ(reported, failure);

  commands.entry = {"/nonexistent/dialer"};
  CommandDialUp missing(commands);
  EXPECT_FALSE(missing.Dial(DialRequest{}, failure));
}

TEST(CommandDialUpTest, ThePasswordGoesToStandardInputNotTheCommandLine) {
  DialCommands commands;
  // %PHONE% and %USER% fill the arguments, while the script reads the password from standard input
  // and it must match with its space intact.
  commands.number = {"/bin/sh", "-c", "read secret; test \"$secret\" = 'pa ss' && echo \"number $0 user $1\"",
                     "%PHONE%", "%USER%"};
  CommandDialUp dial(commands);
  std::vector<std::string> lines;
  dial.on_status = [&](std::string_view status, std::string_view) { lines.emplace_back(status); };
  DialRequest request;
  request.by_phonebook = false;
  request.phone = "5551234";
  request.user = "anna";
  request.password = "pa ss";
  std::string failure;
  ASSERT_TRUE(dial.Dial(request, failure)) << failure;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "number 5551234 user anna"), lines.end());
  for (const std::string& argument : commands.number) EXPECT_EQ(argument.find("%PASSWORD%"), std::string::npos);

  // Without a configured command a number cannot be dialled.
  CommandDialUp bare;
  EXPECT_FALSE(bare.Dial(request, failure));
  EXPECT_EQ(failure, "Dial-up error: No command is configured to dial a number.");
}

}  // namespace
}  // namespace tavrel::client::testing
