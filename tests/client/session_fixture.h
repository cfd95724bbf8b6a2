#pragma once
// A whole headless client in the test process, with its own folders, settings, lock folder and
// control port, an injected clock and idle source; its server is a listener on the loopback
// that the test plays, or a real server the test started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/headless_runtime.h"
#include "link_fixture.h"
#include <QUdpSocket>

#include "protocol/date_time.h"
#include "protocol/rsa_key.h"
#include "protocol/status_record.h"
#include "protocol/unique_id.h"
#include "temp_dir.h"
#include "tests/support/ended_program.h"
#include "tests/support/loopback.h"

namespace tavrel::client::testing {

using test_support::FreeUdpPort;

// Records what the client would start instead of starting it; a watched start (the desktop's
// opener) ends at once with the wait status `ends` holds then.
class RecordingLauncher final : public platform::ProgramLauncher {
 public:
  RecordingLauncher(std::vector<std::vector<std::string>>& starts, const int& ends) : starts_(starts), ends_(ends) {}
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string&) override {
    std::vector<std::string> start{program};
    start.insert(start.end(), arguments.begin(), arguments.end());
    starts_.push_back(std::move(start));
    return true;
  }
  int StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& folder) override {
    StartDetached(program, arguments, folder);
    return test_support::EndedProgram(ends_);
  }

 private:
  std::vector<std::vector<std::string>>& starts_;
  const int& ends_;
};

// One client: the runtime and the folders it lives in.
class SessionClient {
 public:
  // `uid`: the client's own UID, written into MyIdentity before the start.
  // `customise` may put the program's windows in front (RuntimeOptions::front_windows).
  explicit SessionClient(std::string uid = CreateUniqueID(),
                         const std::function<void(RuntimeOptions&)>& customise = {})
      : uid_(std::move(uid)) {
    for (const char* sub : {"program", "config", "locks"}) ::mkdir(dir_.File(sub).c_str(), 0700);
    auto idle = std::make_unique<ManualIdleSource>();
    idle_ = idle.get();
    RuntimeOptions options;
    options.program_file = dir_.File("program") + "/Tavrel";
    options.user_settings = dir_.File("config");
    options.machine_settings = dir_.File("config");
    options.control_port = FreeUdpPort();
    options.clock = [this] { return clock_ != 0.0 ? clock_ : NowAsDateTime(); };
    options.idle = std::move(idle);
    options.launcher = std::make_unique<RecordingLauncher>(starts_, opener_ends_);
    if (customise) customise(options);
    runtime_ = std::make_unique<HeadlessRuntime>(std::move(options));
  }
  ~SessionClient() {
    if (started_ && !runtime_->closed()) runtime_->Close();
    // Every routine catches its errors and logs them; a whole run should have none to log but
    // those of the routines the test breaks on purpose.
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Exception: [") == std::string::npos) continue;
      if (line.ends_with('\r')) line.pop_back();
      const bool allowed = std::any_of(allowed_exceptions_.begin(), allowed_exceptions_.end(),
                                       [&](const std::string& routine) { return line.ends_with("] " + routine); });
      EXPECT_TRUE(allowed) << line << "\n" << Log();
    }
  }
  // Failures of these routines are the test's own doing.
  void AllowExceptions(std::vector<std::string> routines) { allowed_exceptions_ = std::move(routines); }

  HeadlessRuntime& rt() { return *runtime_; }
  ManualIdleSource& idle() { return *idle_; }
  const std::string& uid() const { return uid_; }
  std::string folder() const { return dir_.File("program") + "/"; }
  // Each program the client started: the program, then its arguments.
  const std::vector<std::vector<std::string>>& starts() const { return starts_; }
  // 0 follows the system clock.
  void set_clock(double now) { clock_ = now; }
  // The wait status (as waitpid gives it) of the opener's later runs; 0 at first.
  void set_opener_ends(int status) { opener_ends_ = status; }

  // A direct-TCP location (or a peer location) as the only one of MyLocations.
  void AddLocation(const std::string& address, std::int32_t type = kLocationTCP, bool messages = true) {
    Locations& locations = runtime_->links().locations();
    const std::string path = folder() + "MyLocations";
    ASSERT_TRUE(locations.CreateTDLocation(path));
    TLoc* loc = locations.AddLocation(location_id_);
    loc->Identity = "Office";
    loc->IP = address;
    loc->Type = type;
    loc->Messages = messages;
    locations.set_table_path(path);
    locations.SaveLocation(location_id_);
  }
  const std::string& location_id() const { return location_id_; }

  // Start-up with the parameters, MyIdentity holding the client's UID.
  void Start(std::vector<std::string> arguments = {"/SUPPRESS"}) {
    PersonalTables tables(runtime_->log());
    ClientRunState run;
    run.ProgramFolder = folder();
    run.OwnUID = uid_;
    IdentityTable identity(tables, run);
    ASSERT_TRUE(identity.CreateTDIdentity(identity.path()));
    identity.SaveTDIdentity();
    ::setenv("TAVREL_LOCK_DIR", lock_folder_.c_str(), 1);
    args_ = std::move(arguments);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    started_ = true;
    runtime_->Initialize(std::span<char*>(argv.data(), argv.size()));
  }

  std::string Log() const { return ReadFile(dir_.File("program") + "/Tavrel.log"); }
  // Its lock folder: its own, or a running client's for a later start of that client's folder.
  const std::string& lock_folder() const { return lock_folder_; }
  void ShareLockFolder(const SessionClient& running) { lock_folder_ = running.lock_folder(); }

 private:
  tavrel::testing::TempDir dir_;
  std::string lock_folder_ = dir_.File("locks");
  std::string uid_;
  std::string location_id_ = CreateUniqueID();
  double clock_ = 0.0;
  std::vector<std::vector<std::string>> starts_;
  int opener_ends_ = 0;
  ManualIdleSource* idle_ = nullptr;
  std::unique_ptr<HeadlessRuntime> runtime_;
  std::vector<std::string> args_;
  std::vector<std::string> allowed_exceptions_;
  bool started_ = false;
};

// A client whose server is a listener the test plays: the handshake step by step, and the
// records the client sent with their markers.
inline constexpr int kWait = 15000;

class ListenerSession : public ::testing::Test {
 protected:
  ListenerSession() {
    EXPECT_TRUE(server_.Listen());
    client_.AddLocation("127.0.0.1:" + std::to_string(server_.port()));
  }

  void StartAndConnect(std::vector<std::string> arguments = {"/SUPPRESS"}) {
    client_.Start(std::move(arguments));
    ASSERT_TRUE(WaitUntil([&] { return server_.peer != nullptr && !server_.records.empty(); }, kWait));
    ASSERT_EQ(server_.records.front().MessageNumber(), 5);  // SessionAck
    next_ = 1;
  }

  // The next record the client sent, with its envelope's marker.
  std::optional<std::pair<TaggedRecord, std::int32_t>> Next(int timeout = kWait) {
    if (!WaitUntil([&] { return server_.records.size() > next_; }, timeout)) return std::nullopt;
    // Packets that did not open are not records; markers follow the packets that did.
    std::size_t opened = 0;
    std::int32_t marker = 0;
    for (const Bytes& packet : server_.packets) {
      CipherContext probe = server_.cipher;
      if (OpenPacket(packet, probe).status != OpenedPacket::Status::kOk) continue;
      if (opened++ == next_) {
        marker = cGetNetSum(packet);
        break;
      }
    }
    return std::make_pair(server_.records[next_++], marker);
  }
  // Only keep-alives (or nothing) arrive within the time.
  bool NothingButKeepAlives(int ms) {
    RunFor(ms);
    for (; next_ < server_.records.size(); ++next_)
      if (server_.records[next_].MessageNumber() != 5) return false;
    return true;
  }

  TaggedRecord Connect(std::int32_t code, const RsaKey* key, bool bad_signature = false) {
    TaggedRecord r = TaggedRecord::WithMessage(200);
    r.AddInteger(101, code);
    if (key != nullptr) {
      const Bytes pub = key->PublicKeyBytes();
      Bytes signature = *key->Sign(pub);
      if (bad_signature) signature[3] ^= 0x40;
      r.AddStream(106, pub).AddStream(111, signature);
    }
    return r;
  }
  static TaggedRecord LogonRequest(bool account_required) {
    TaggedRecord r = TaggedRecord::WithMessage(203);
    r.AddBoolean(114, account_required).AddBoolean(137, false);
    return r;
  }
  static TaggedRecord Approved() {
    TaggedRecord r = TaggedRecord::WithMessage(205);
    r.AddString(103, "").AddBoolean(120, true).AddInteger(121, 1000).AddString(126, "3.5.0.1").AddBoolean(135, true);
    return r;
  }

  // The whole handshake under the code; the session key for 104 is `aes`.
  void Handshake(std::int32_t code) {
    StartAndConnect();
    if (code == kCipherAES) {
      ASSERT_TRUE(server_key_.Generate());
      server_.cipher.own_key = &server_key_;
    }
    server_.Send(Connect(code, code == kCipherAES ? &server_key_ : nullptr), kCipherFixedStream);
    auto identify = Next();
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->first.MessageNumber(), 208);
    EXPECT_EQ(identify->second, CipherMarkerFor(kCipherFixedStream));
    if (code == kCipherAES) {
      const auto pub = identify->first.cGetStream(106);
      const auto sig = identify->first.cGetStream(111);
      ASSERT_TRUE(pub && sig);
      ASSERT_TRUE(client_key_.LoadPublicKey(*pub));
      EXPECT_TRUE(client_key_.Verify(*pub, *sig));
      EXPECT_EQ(client_key_.modulus_bytes(), server_key_.modulus_bytes());
      server_.cipher.peer_key = &client_key_;
    } else {
      EXPECT_FALSE(identify->first.Has(106));
      EXPECT_FALSE(identify->first.Has(111));
    }
    server_.Send(LogonRequest(false), kCipherFixedStream);
    auto logon = Next();
    ASSERT_TRUE(logon);
    EXPECT_EQ(logon->first.MessageNumber(), 203);
    EXPECT_EQ(logon->second, CipherMarkerFor(code == kCipherAES ? kCipherRSA : kCipherFixedStream));
    EXPECT_EQ(logon->first.cGetString(102), client_.uid());
    EXPECT_FALSE(logon->first.cGetBoolean(123));
    EXPECT_EQ(logon->first.cGetInteger(136), 2);
    EXPECT_EQ(logon->first.cGetInteger(134), 0);  // the location's speed: LAN
    EXPECT_EQ(client_.rt().shell().security_msg_visible(), code == kCipherAES);

    TaggedRecord security = TaggedRecord::WithMessage(207);
    security.AddString(102, client_.uid());
    if (code == kCipherAES) {
      for (std::size_t i = 0; i < aes_.size(); ++i) aes_[i] = static_cast<std::uint8_t>(i * 7 + 1);
      security.AddKey(109, aes_);
      server_.Send(security, kCipherRSA);
      server_.cipher.aes = aes_;
    } else {
      server_.Send(security, kCipherFixedStream);
    }
    auto ack = Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->first.MessageNumber(), 207);
    EXPECT_EQ(ack->second, CipherMarkerFor(kCipherFixedStream));
    EXPECT_EQ(client_.rt().session_window().secured(), code == kCipherAES);
    server_.Send(Approved(), code);
  }

  SessionClient client_;
  TestListener server_;
  std::size_t next_ = 0;
  RsaKey server_key_;
  RsaKey client_key_;
  AesKey aes_{};
};

}  // namespace tavrel::client::testing
