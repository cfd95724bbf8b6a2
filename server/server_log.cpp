#include "server/server_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "protocol/date_time.h"
#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "server/server_settings.h"

namespace tavrel::server {

ServerLog::ServerLog(std::string file_path, const ServerSettings& settings)
    : path_(std::move(file_path)), settings_(settings) {}

ServerLog::~ServerLog() {
  CloseLogFile();
  CloseViewerSocket();
}

bool ServerLog::OpenViewerSocket() {
  std::lock_guard guard(lock_);
  if (viewer_socket_ >= 0) return true;
  viewer_socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return viewer_socket_ >= 0;
}

void ServerLog::CloseViewerSocket() {
  std::lock_guard guard(lock_);
  if (viewer_socket_ >= 0) ::close(viewer_socket_);
  viewer_socket_ = -1;
}

void ServerLog::CloseLogFile() {
  std::lock_guard guard(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void ServerLog::cWriteLog(std::string_view text) {
  try {
    std::lock_guard guard(lock_);
    try {
      if (!in_viewer_send_) {
        TaggedRecord record = TaggedRecord::WithMessage(kMsgServerMsg);
        record.AddString(kTagServerMsgText, text);
        cOutStreamViewer(record.bytes());
      }
    } catch (...) {
    }
    if (settings_.ConsoleLog.load()) WriteFileLine(text);
  } catch (...) {
  }
}

void ServerLog::WriteFileLine(std::string_view text) {
  // A file that could not be opened is tried again on the next line, so that lines are not
  // lost for the rest of the run once the folder becomes writable.
  if (file_ == nullptr) file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) return;
  std::string line = "[" + FormatLogTime(std::chrono::system_clock::now()) + "] ";
  line.append(text);
  line.append("\r\n");
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void ServerLog::cOutStreamViewer(Bytes& record) {
  std::lock_guard guard(lock_);
  in_viewer_send_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_viewer_send_};

  CipherContext none;
  if (!cEncryptNetSum(record, kCipherNone, none)) {
    // Logged to the file only: the datagram of this line is what failed.
    cWriteLog(ExceptionText("The record could not be enveloped", "cOutStreamViewer"));
    return;
  }
  const std::string id = CreateUniqueID();
  if (viewer_socket_ < 0 || id.empty()) return;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(settings_.PortSUDP.load()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* address = reinterpret_cast<const sockaddr*>(&to);

  Bytes datagram = id;
  datagram.append(record);
  // A failing send (a line too long for one datagram among them) is dropped without a line.
  ::sendto(viewer_socket_, datagram.data(), datagram.size(), MSG_DONTROUTE | MSG_NOSIGNAL, address, sizeof to);
  ::sendto(viewer_socket_, id.data(), id.size(), MSG_DONTROUTE | MSG_NOSIGNAL, address, sizeof to);
}

}  // namespace tavrel::server
