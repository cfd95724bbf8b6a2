#pragma once
// Test support for the component: a recorder of every event it fires, and a scripted server on
// 127.0.0.1 that accepts the component's connection and speaks records under any cipher code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "tavrel/sdk/ksdk.h"
#include "tests/peer/test_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace tavrel::sdk::test {

using namespace std::chrono_literals;
using tavrel::testing::TestPeer;

inline constexpr auto kWait = 30s;

// Every event as one line of text, in firing order, with the thread it fired in.
class Recorder {
 public:
  // Declare the recorder before the component, so that it outlives the receive thread.
  Recorder() = default;
  void Attach(TKSDK& sdk) {
    sdk.OnClientError = [this](TKSDK&, const std::string& m) { Add("error:" + m); };
    sdk.OnClientConnectProgress = [this](TKSDK&, const std::string& m) { Add("progress:" + m); };
    sdk.OnClientConnected = [this](TKSDK&) { Add("connected"); };
    sdk.OnClientDisconnected = [this](TKSDK&) { Add("disconnected"); };
    sdk.OnClientUID = [this](TKSDK&, const std::string& uid) { Add("uid:" + uid); };
    sdk.OnClientRegister = [this](TKSDK&, const std::string& a, bool r) {
      Add("register:" + a + ":" + (r ? "true" : "false"));
    };
    sdk.OnClientQuery = [this](TKSDK&, std::int32_t count) { Add("query:" + std::to_string(count)); };
    sdk.OnServerMessage = [this](TKSDK&, const std::string& m) { Add("server:" + m); };
    sdk.OnStatus = [this](TKSDK&, const std::string& uid) { Add("status:" + uid); };
    sdk.OnMessage = [this](TKSDK&, const std::string& mid, std::int32_t& delivered) {
      if (delivered_) delivered = delivered_(mid);
      Add("message:" + mid);
    };
    sdk.OnCommand = [this](TKSDK&, const std::string& rid) { Add("command:" + rid); };
    sdk.OnChatUser = [this](TKSDK&, const std::string& h, const std::string& u) { Add("chatuser:" + h + ":" + u); };
    sdk.OnChatText = [this](TKSDK&, const std::string& h, const std::string& u, const std::string& i,
                            const std::string& t, double) { Add("chattext:" + h + ":" + u + ":" + i + ":" + t); };
    sdk.OnChatShow = [this](TKSDK&, const std::string& h) { Add("chatshow:" + h); };
    sdk.OnChatRoom = [this](TKSDK&, const std::string& h) { Add("chatroom:" + h); };
  }

  // What OnMessage leaves as the delivery state, by message id.
  void set_delivered(std::function<std::int32_t(const std::string&)> rule) { delivered_ = std::move(rule); }

  void Add(std::string event) {
    {
      std::lock_guard guard(lock_);
      events_.push_back(std::move(event));
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard guard(lock_);
    return threads_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    events_.clear();
    threads_.clear();
  }
  // Waits until an event equal to the text (or starting with it, with `prefix`) has fired.
  bool WaitFor(const std::string& text, bool prefix = false, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
      for (const std::string& e : events_)
        if (prefix ? e.starts_with(text) : e == text) return true;
      return false;
    });
  }
  int Count(const std::string& prefix) const {
    std::lock_guard guard(lock_);
    int n = 0;
    for (const std::string& e : events_) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  std::function<std::int32_t(const std::string&)> delivered_;
};

// One opened record from the component.
struct FromSdk {
  std::int32_t number = 0;
  std::int32_t marker = 0;
  TaggedRecord record;
};

// A listener on 127.0.0.1 and the one link it accepted.
class ScriptedServer {
 public:
  ScriptedServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = test_support::BindLoopback(fd_, 0, 4);
  }
  ~ScriptedServer() { ::close(fd_); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes the component's connection.
  bool Accept(std::chrono::milliseconds timeout = kWait) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return false;
    link_ = TestPeer::Adopt(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return link_ != nullptr;
  }
  TestPeer& link() { return *link_; }
  CipherContext& cipher() { return link_->cipher(); }

  bool Send(const TaggedRecord& record, std::int32_t code = kCipherFixedStream) {
    return link_->SendRecord(record, code);
  }
  // The greeting of the client link.
  bool Greet(std::int32_t code = kCipherFixedStream) {
    TaggedRecord connect = TaggedRecord::WithMessage(200);
    connect.AddInteger(101, code);
    return Send(connect);
  }
  // The next record from the component, opened with the link's keys.
  std::optional<FromSdk> Read(std::chrono::milliseconds timeout = 10s) {
    const auto packet = link_->ReadPacket(timeout);
    if (!packet) return std::nullopt;
    OpenedPacket opened = OpenPacket(*packet, link_->cipher());
    if (opened.status != OpenedPacket::Status::kOk) return std::nullopt;
    FromSdk got;
    got.marker = opened.marker;
    got.record = TaggedRecord(std::move(opened.record));
    got.number = got.record.ExtractInteger();
    return got;
  }
  // Runs the server's side of a 106 logon up to the approval with this version.
  bool LogOn(const std::string& uid, const std::string& version = "3.5.0.1") {
    if (!Greet()) return false;
    const auto identify = Read();
    if (!identify || identify->number != 208) return false;
    TaggedRecord logon = TaggedRecord::WithMessage(203);
    logon.AddBoolean(114, false).AddBoolean(137, false);
    if (!Send(logon)) return false;
    const auto answer = Read();
    if (!answer || answer->number != 203) return false;
    TaggedRecord security = TaggedRecord::WithMessage(207);
    security.AddString(102, uid);
    if (!Send(security)) return false;
    const auto ack = Read();
    if (!ack || ack->number != 207) return false;
    TaggedRecord approved = TaggedRecord::WithMessage(205);
    approved.AddString(126, version);
    return Send(approved);
  }

 private:
  int fd_;
  int port_ = 0;
  std::unique_ptr<TestPeer> link_;
};

// Polls until the condition holds; false when the time ran out.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = kWait) {
  return test_support::WaitUntil(predicate, timeout);
}

}  // namespace tavrel::sdk::test
