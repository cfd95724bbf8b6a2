// The records a client takes from its server or its peers, fed to the session, reception and
// status handlers of a headless client that is not connected (nothing it answers leaves it).
// Building the client costs about ten times what reading a record does, so one client takes
// kInputsPerClient inputs before the next is built: each input starts from the run state the
// client was built with, and what else inputs leave behind (history items, directory rows, open
// viewers) goes with the client, so no input meets more than that many predecessors' leftovers
// (a finding that needs them shows again when the run's corpus is replayed, not always from its
// input alone).
// With the first byte's high bit set the record goes through the dispatcher instead, sealed by
// the harness (a random packet almost never carries a right NetSum), under a number from the
// dispatcher's routes and as if from the transport the second byte picks.
#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/headless_runtime.h"
#include "protocol/envelope.h"

namespace {

using tavrel::client::ClientState;
using tavrel::client::HeadlessRuntime;

constexpr int kInputsPerClient = 128;

std::string Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-fuzz-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp");
  }();
  return folder;
}

tavrel::client::RuntimeOptions Options() {
  tavrel::client::RuntimeOptions options;
  options.program_file = Folder() + "/Tavrel";
  options.user_settings = Folder();
  options.machine_settings = Folder();
  options.clock = [] { return 46000.5; };
  options.idle = std::make_unique<tavrel::client::ManualIdleSource>();
  options.record_calls = false;  // a list of every window call would only grow
  return options;
}

struct Client {
  Client() : runtime(Options()) {
    runtime.state().run.ServerMode = true;  // answers go to a link that is not open
    runtime.state().start.SuppressMessages = true;
    runtime.state().run.OwnUID = "{11111111-2222-3333-4444-555555555555}";
    built = runtime.state();
  }
  HeadlessRuntime runtime;
  ClientState built;
  int inputs = 0;
};

HeadlessRuntime& ClientForInput() {
  static std::unique_ptr<Client> client;
  if (!client || client->inputs == kInputsPerClient) {
    client.reset();  // before the next is built: both would use the same folder
    client = std::make_unique<Client>();
  }
  ++client->inputs;
  client->runtime.state() = client->built;
  return client->runtime;
}

void Feed(HeadlessRuntime& rt, const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::client;
  if ((data[0] & 0x80) != 0) {
    static constexpr std::int32_t kRoutes[] = {
        1,   2,   3,   4,   6,   100, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,  113,  114,  200,
        201, 202, 203, 205, 207, 218, 401, 803, 901, 902, 903, 904, 905, 906, 907, 908, 909,  910,  911,  912,
        914, 916, 918, 919, 920, 921, 923, 924, 926, 1400, 1401, 1804, 1805, 1806, 1810, 1811, 9999};
    static constexpr Transport kFrom[] = {Transport::kTCP,       Transport::kBroadcast, Transport::kUnicast,
                                          Transport::kMulticast, Transport::kIPX,       Transport::kLoopback};
    if (size < 3) return;
    TaggedRecord record = TaggedRecord::WithMessage(kRoutes[(data[0] & 0x7F) % std::size(kRoutes)]);
    record.bytes().append(reinterpret_cast<const char*>(data + 2), size - 2);
    Bytes packet = record.TakeBytes();
    CipherContext none;
    if (cEncryptNetSum(packet, kCipherNone, none))
      rt.links().dispatcher().cDispatch(packet, kFrom[data[1] % std::size(kFrom)]);
    return;
  }
  // The first byte picks the message number the rest is read as.
  static constexpr std::int32_t kNumbers[] = {4, 6, 100, 107, 200, 201, 202, 203, 205, 207, 401};
  const std::int32_t number = kNumbers[data[0] % std::size(kNumbers)];
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (number) {
    case 4: rt.status().cInStatus(record); break;
    case 6: rt.status().cInStatusCompressed(record); break;
    case 100: rt.reception().cInMessage(record); break;
    case 107: rt.reception().cInInform(record); break;
    case 200: rt.session().cInConnect(record); break;
    case 201: rt.session().cInMsg(record); break;
    case 202: rt.session().cInDisconnect(record); break;
    case 203: rt.session().cInLogon(record); break;
    case 205: rt.session().cInApproved(record); break;
    case 207: rt.session().cInSecurity(record); break;
    case 401: rt.session().cInMessageItems(record); break;
    default: break;
  }
}

}  // namespace

// The client keeps what an input adds until it is replaced, which libFuzzer's leak check after
// an input cannot tell from a leak: it would scan the heap after nearly every input. Unless the
// run asks otherwise that check is left out; LeakSanitizer still reports a leak when the run
// ends, once every client is gone.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static char no_leak_check[] = "-detect_leaks=0";
  if (std::none_of(arguments.begin(), arguments.end(),
                   [](const char* a) { return std::string_view(a).starts_with("-detect_leaks="); })) {
    arguments.push_back(no_leak_check);
    *argc = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    *argv = arguments.data();
  }
  static QCoreApplication app(*argc, *argv);
  ::setenv("XDG_CONFIG_HOME", Folder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  HeadlessRuntime& rt = ClientForInput();
  Feed(rt, data, size);
  return 0;
}
