// The records a client takes from its server or its peers, fed to the session, reception and
// status handlers of a headless client that is not connected (nothing it answers leaves it).
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/core/headless_runtime.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-fuzz-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  ::setenv("XDG_CONFIG_HOME", Folder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::client;
  if (size < 1) return 0;
  RuntimeOptions options;
  options.program_file = Folder() + "/Tavrel";
  options.user_settings = Folder();
  options.machine_settings = Folder();
  options.clock = [] { return 46000.5; };
  options.idle = std::make_unique<ManualIdleSource>();
  HeadlessRuntime rt(std::move(options));
  rt.state().run.ServerMode = true;  // answers go to a link that is not open
  rt.state().start.SuppressMessages = true;
  rt.state().run.OwnUID = "{11111111-2222-3333-4444-555555555555}";
  // The first byte picks the message number the rest is read as.
  static constexpr std::int32_t kNumbers[] = {4, 6, 100, 107, 200, 201, 202, 203, 205, 207, 401};
  const std::int32_t number = kNumbers[data[0] % (sizeof kNumbers / sizeof kNumbers[0])];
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
  return 0;
}
