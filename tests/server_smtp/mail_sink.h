#pragma once
// A real mail server for the gateway's tests: smtp_sink.py (aiosmtpd) run as a child process
// on 127.0.0.1, and the mails it has written to its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server_life/life_test_support.h"

namespace tavrel::server::smtp_test {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::ReadFile;
using life_test::TempFolder;
using life_test::WaitUntil;

// The Debian package's interpreter, which has aiosmtpd (a python3 earlier on PATH may not).
inline constexpr char kPython[] = "/usr/bin/python3";

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> recipients;  // RCPT TO, in order
  bool tls = false;
  std::string login;  // empty without AUTH
  std::string subject;  // decoded
  std::vector<std::string> headers;  // field names, in order
  std::string body;  // decoded plain text
  std::string raw;
};

class MailSink {
 public:
  struct Options {
    int port = 0;  // 0: a free one
    bool refuse = false;
    std::string auth;  // "user:password"
    bool tls = false;
  };

  // Starts the server and waits until it listens; port() is 0 when it did not come up.
  explicit MailSink(Options options) {
    std::vector<std::string> arguments{SMTP_SINK_SCRIPT, "--folder", folder_.path(), "--port-file",
                                       folder_ / "port", "--port", std::to_string(options.port)};
    if (options.refuse) arguments.push_back("--refuse");
    if (!options.auth.empty()) arguments.insert(arguments.end(), {"--auth", options.auth});
    if (options.tls) arguments.push_back("--tls");
    ChildProcess::Options run;
    run.program = kPython;
    run.arguments = std::move(arguments);
    run.stderr_path = folder_ / "stderr";
    process_ = std::make_unique<ChildProcess>(run);
    const bool up = WaitUntil([&] { return std::filesystem::exists(folder_ / "port") || !process_->running(); }, 30s);
    if (up && std::filesystem::exists(folder_ / "port")) port_ = std::stoi(ReadFile(folder_ / "port"));
    EXPECT_NE(port_, 0) << "the mail server did not start: " << ReadFile(folder_ / "stderr");
  }
  ~MailSink() { Stop(); }
  MailSink(const MailSink&) = delete;
  MailSink& operator=(const MailSink&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    EXPECT_TRUE(process_->Wait(30s).has_value());
    process_.reset();
  }

  // The mails received so far, in the order they came.
  std::vector<ReceivedMail> Mails() const {
    std::vector<std::string> bases;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
      if (entry.path().extension() == ".env") bases.push_back(entry.path().parent_path() / entry.path().stem());
    std::sort(bases.begin(), bases.end());
    std::vector<ReceivedMail> mails;
    for (const std::string& base : bases) {
      ReceivedMail mail;
      std::istringstream env(ReadFile(base + ".env"));
      for (std::string line; std::getline(env, line);) {
        const auto colon = line.find(':');
        const std::string key = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string{} : line.substr(colon + 1);
        if (key == "MAIL") mail.mail_from = value;
        else if (key == "RCPT") mail.recipients.push_back(value);
        else if (key == "TLS") mail.tls = value == "1";
        else if (key == "AUTH") mail.login = value;
        else if (key == "SUBJECT") mail.subject = value;
        else if (key == "HEADER") mail.headers.push_back(value);
      }
      mail.body = ReadFile(base + ".txt");
      mail.raw = ReadFile(base + ".eml");
      mails.push_back(std::move(mail));
    }
    return mails;
  }

  // Waits until at least `count` mails have come.
  std::vector<ReceivedMail> WaitMails(std::size_t count, std::chrono::milliseconds timeout = 30s) const {
    std::vector<ReceivedMail> mails;
    WaitUntil([&] { return (mails = Mails()).size() >= count; }, timeout);
    return mails;
  }

 private:
  TempFolder folder_{"tavrel-smtp-sink"};
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tavrel::server::smtp_test
