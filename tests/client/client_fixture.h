/*
 * A test fixture that wires the client core objects to a headless window layer, a scripted network
 * account source and a settings store under a temporary folder. The constructor points
 * XDG_CONFIG_HOME, HOME and TMPDIR into that folder and saves their old values, and the destructor
 * restores them. Members are built in declaration order, so the store, state and log exist before
 * the window, settings and command-line objects that are given them. LanManager and
 * SettingsBlockReader are built lazily, after a test has set the fake account fields. BlockBuilder
 * assembles settings blocks, and ReadFile returns a whole file such as the log.
 */
#pragma once
// The client core wired to the headless windows, a scripted network account source and a
// settings store in a fresh XDG config folder.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/core/client_state.h"
#include "client/core/command_line.h"
#include "client/core/headless_windows.h"
#include "client/core/lan_manager.h"
#include "client/core/settings_access.h"
#include "client/core/settings_block.h"
#include "platform/network_account.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"
#include "temp_dir.h"

namespace tavrel::client::testing {

// Answers from its public fields, which a test sets before use; asked records each name lookup in
// call order, and samba_reads counts every Samba() call.
class FakeNetworkAccountSource final : public platform::NetworkAccountSource {
 public:
  std::string user = "anna";
  std::string host = "desk7";
  std::map<std::string, std::string> full_names{{"anna", "Anna Berg"}};
  std::map<std::string, std::vector<std::string>> groups{{"anna", {"staff", "sales"}}};
  std::optional<std::string> smb_conf;  // nullopt: no Samba on the machine
  int samba_reads = 0;
  std::vector<std::string> asked;

  std::string LoggedOnUser() override { return user; }
  std::string HostName() override { return host; }
  // A name missing from full_names yields nullopt rather than an empty name; the lookup is logged
  // either way.
  std::optional<std::string> UserFullName(const std::string& name) override {
    asked.push_back("fullname " + name);
    const auto it = full_names.find(name);
    if (it == full_names.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<std::string>> UserGroups(const std::string& name) override {
    asked.push_back("groups " + name);
    const auto it = groups.find(name);
    if (it == groups.end()) return std::nullopt;
    return it->second;
  }
  // The counter rises even when smb_conf is nullopt, so a test can check that Samba was looked for
  // on a machine without it.
  std::optional<platform::SambaConfig> Samba() override {
    ++samba_reads;
    if (!smb_conf) return std::nullopt;
    return platform::SambaConfig::Parse(*smb_conf);
  }
};

// The (tag, value) items of a settings block.
class BlockBuilder {
 public:
  // Each item is an integer tag followed by its value; both methods return *this so that calls
  // chain.
  BlockBuilder& Bool(std::int32_t tag, bool value) {
    record_.AppendInteger(tag);
    record_.AppendBoolean(value);
    return *this;
  }
  BlockBuilder& Text(std::int32_t tag, std::string_view text) {
    record_.AppendInteger(tag);
    record_.AppendString(text);
    return *this;
  }
  const Bytes& bytes() const { return record_.bytes(); }
  SettingsBlockView View() const {
    // The size field is the record's byte count cast to int32, and the view points into record_,
    // so it stays valid only while this builder lives unchanged.
    return SettingsBlockView{static_cast<std::int32_t>(record_.size()), ByteView(record_.bytes())};
  }

 private:
  TaggedRecord record_;
};

inline std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes exactly as written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    // A variable that was unset is saved as nullopt, so the destructor can tell it apart from an
    // empty value.
    for (const char* name : {"XDG_CONFIG_HOME", "HOME", "TMPDIR"}) {
      const char* value = ::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    ::setenv("HOME", dir_.File("home").c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The next test's folders must not land in this test's deleted one.
  ~ClientFixture() override {
    // Unset variables are removed again rather than restored as empty strings.
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Built on first use, so a test can script the machine first.
  LanManager& lan() {
    if (!lan_) lan_ = std::make_unique<LanManager>(network_, log_);
    return *lan_;
  }
  SettingsBlockReader& reader() {
    // Calling lan() here also builds the LanManager when a test reaches the reader first.
    if (!reader_) reader_ = std::make_unique<SettingsBlockReader>(state_, settings_, lan(), windows_, log_);
    return *reader_;
  }
  std::string Log() const { return ReadFile(log_.path()); }
  std::string OptionsKey() const { return "Software\\Corvane\\Tavrel\\FOptions"; }
  std::string ProtocolKey() const { return "Software\\Corvane\\Tavrel\\FProtocol"; }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  // Declared before store_ and log_, which take paths inside it during their own construction.
  tavrel::testing::TempDir dir_;
  platform::SettingsStore store_{dir_.path() + "/config"};
  ClientState state_;
  // Built before windows_, settings_ and command_line_, which are declared later and take it.
  LogWriter log_{dir_.File("Tavrel.log"), "Tavrel (3.5.0.1): "};
  HeadlessWindows windows_{store_, state_.policy};
  HeadlessCollaboration collaboration_;
  SettingsAccess settings_{store_, windows_, state_, log_};
  CommandLine command_line_{state_, settings_, log_};
  FakeNetworkAccountSource network_;
  // Declared last, so they are destroyed before network_ and log_, the members they were given.
  std::unique_ptr<LanManager> lan_;
  std::unique_ptr<SettingsBlockReader> reader_;
};

}  // namespace tavrel::client::testing
