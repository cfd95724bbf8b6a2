// Logs on to a Tavrel server, sends one message to one user and prints what arrives: statuses,
// messages (each answered with a receipt by the component) and any other record.
//
//   tavrel_sdk_example <server[:port]> <own UID> <recipient UID> <text> [seconds]
//
// UIDs are given as the client folder tool prints them, braces included:
// {0D3F5A1C-7B2E-4C9A-8E61-2F4B7D9C1A35}. It ends once a message has arrived (exit code 0), or
// after the given seconds (30 by default); a malformed argument ends it at once (exit code 2).
#include <tavrel/sdk/ksdk.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr std::int32_t kJoin = 1, kLeaveAll = 3, kMessage = 100;

std::mutex lock;
std::condition_variable changed;
bool received_message = false;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in hexadecimal digits. A UID in another form names
// another user: the server would file the message for one that never logs on.
bool IsUID(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void Say(const std::string& line) {
  std::lock_guard guard(lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <server[:port]> <own UID> <recipient UID> <text> [seconds]\n", argv[0]);
    return 2;
  }
  for (const int at : {2, 3}) {
    if (!IsUID(argv[at])) {
      std::fprintf(stderr, "%s: %s is not a UID: give it as the client folder tool prints it, braces included, "
                   "such as {0D3F5A1C-7B2E-4C9A-8E61-2F4B7D9C1A35}\n", argv[0], argv[at]);
      return 2;
    }
  }
  const std::string recipient = argv[3];
  const std::string text = argv[4];
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 30;
  const std::string mid = tavrel::sdk::NewUniqueID();

  tavrel::sdk::TKSDK sdk;
  sdk.SetIP(argv[1]);
  sdk.SetUID(argv[2]);
  sdk.SetIdentity("SDK Example");

  sdk.OnClientConnectProgress = [](tavrel::sdk::TKSDK&, const std::string& msg) { Say("progress: " + msg); };
  sdk.OnClientError = [](tavrel::sdk::TKSDK&, const std::string& msg) { Say("error: " + msg); };
  sdk.OnServerMessage = [](tavrel::sdk::TKSDK&, const std::string& msg) { Say("server: " + msg); };
  sdk.OnClientDisconnected = [](tavrel::sdk::TKSDK&) {
    Say("disconnected");
    changed.notify_all();
  };
  sdk.OnStatus = [](tavrel::sdk::TKSDK&, const std::string& uid) {
    if (const auto user = tavrel::sdk::TKSDK::cSearchUserMemory(uid))
      Say("status: " + user->Identity + " (" + uid + ") " + user->StatusText);
  };
  sdk.OnMessage = [](tavrel::sdk::TKSDK& component, const std::string& id, std::int32_t&) {
    if (const auto message = component.cSearchMessage(id)) {
      const std::string from = tavrel::sdk::RecordString(message->Record, 103).value_or("");
      const std::string subject = tavrel::sdk::RecordString(message->Record, 105).value_or("");
      Say("message from " + from + ": " + subject + " / " + tavrel::sdk::MessageBodyText(message->Record));
    }
    std::lock_guard guard(lock);
    received_message = true;
    changed.notify_all();
  };
  sdk.OnCommand = [](tavrel::sdk::TKSDK& component, const std::string& rid) {
    if (const auto command = component.cSearchCommand(rid)) Say("record " + std::to_string(command->MessageNumber));
  };
  sdk.OnClientConnected = [&](tavrel::sdk::TKSDK& component) {
    Say("connected to server " + component.ServerVersion());
    component.SetStatus();
    // A message travels on a channel of its own: join it with the recipient, send, leave.
    const std::string channel = tavrel::sdk::NewUniqueID();
    component.cOutStream(tavrel::sdk::TKRecord(kJoin).AddString(9, channel).AddString(10, recipient));
    component.cOutStream(tavrel::sdk::TKRecord(kMessage)
                             .AddString(9, channel)
                             .AddString(101, mid)
                             .AddString(102, recipient)
                             .AddString(108, recipient)
                             .AddString(103, component.Identity())
                             .AddString(109, component.UID())
                             .AddString(105, "From the SDK example")
                             .AddBoolean(5, true)
                             .AddDateTime(106, tavrel::sdk::NowDateTime())
                             .AddStream(104, "<html><body>" + text + "</body></html>"));
    component.cOutStream(tavrel::sdk::TKRecord(kLeaveAll).AddString(9, channel));
    Say("sent " + mid + ": " + text);
  };

  if (!sdk.Connect()) {
    Say("could not connect to " + std::string(argv[1]));
    return 1;
  }
  std::unique_lock guard(lock);
  changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return received_message || !sdk.Connected(); });
  const bool received = received_message;
  guard.unlock();
  sdk.Disconnect();
  return received ? 0 : 3;
}
