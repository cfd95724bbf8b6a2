#pragma once
// The directory probes over a scripted LAN Manager layer, with the trace lines read back from
// the client log in diagnostic mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/directory_probes.h"
#include "client_fixture.h"

namespace tavrel::client::testing {

// Answers the LAN Manager questions from a script; a question listed in `failing` throws.
class ScriptedProbeNetwork final : public ProbeNetwork {
 public:
  bool available = true;
  std::string user = "anna";
  std::map<std::string, std::string> controllers;               // domain -> "\\server"
  std::map<std::string, std::vector<std::string>> groups;       // "\\server" -> groups
  std::map<std::string, std::string> full_names;                // server -> full name
  std::set<std::string> failing;                                // "dc <domain>", "groups <server>", "fullname"
  std::vector<std::string> asked;

  bool LMIsAPIAvailable() override { return available; }
  std::string LMGetDefaultUser() override { return user; }
  std::string LMGetDCName(const std::string& domain) override {
    Ask("dc " + domain);
    const auto it = controllers.find(domain);
    return it == controllers.end() ? std::string() : it->second;
  }
  std::string LMGetUserFullName(const std::string& server, const std::string& name) override {
    Ask("fullname");
    asked.back() += " " + server + " " + name;
    const auto it = full_names.find(server);
    return it == full_names.end() ? std::string() : it->second;
  }
  std::vector<std::string> LMGetUserGroups(const std::string& server, const std::string& name) override {
    Ask("groups " + server);
    asked.back() += " " + name;
    const auto it = groups.find(server);
    return it == groups.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  void Ask(const std::string& question) {
    asked.push_back(question);
    if (failing.count(question) != 0) throw std::runtime_error("network error");
  }
};

class ProbeFixture : public ClientFixture {
 protected:
  ProbeFixture() { log_.SetDiagnosticMode(true); }
  // The client fixture points TMPDIR into its own folder; the next test in this process needs the
  // folder it was made in.
  ~ProbeFixture() override {
    ::setenv("TMPDIR", std::filesystem::path(dir_.path()).parent_path().c_str(), 1);
  }

  // Applies a settings block to the policy, as start-up does.
  void ApplyBlock(const BlockBuilder& block) { reader().Apply(block.View()); }

  DirectoryProbes& Probes(DirectoryLayers layers) {
    probes_ = std::make_unique<DirectoryProbes>(state_.policy, scripted_, std::move(layers), results_, log_,
                                                [this](std::string_view text) { init_messages_.emplace_back(text); });
    return *probes_;
  }

  // The texts of the log lines, without the writer's prefix and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Log();
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const auto cut = line.find("] ");
      lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
      start = end + 2;
    }
    return lines;
  }

  ScriptedProbeNetwork scripted_;
  DirectoryMemberships results_;
  std::vector<std::string> init_messages_;
  std::unique_ptr<DirectoryProbes> probes_;
};

}  // namespace tavrel::client::testing
