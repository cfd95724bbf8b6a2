#include "server/base/server_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "protocol/date_time.h"
#include "protocol/envelope.h"
#include "protocol/log_text.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "server/base/server_settings.h"

namespace tavrel::server {
namespace {

// Lines held at most while the viewer port is not known; start-up logs a handful.
constexpr std::size_t kMaxHeldViewerLines = 256;

// The log holds UIDs, which are the only credential of a logon without accounts: only the
// server's own user reads it, also when an older run made it readable to others.
std::FILE* OpenPrivateAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "ab");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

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

void ServerLog::cWriteLog(std::string_view raw) {
  try {
    // Names a peer gave (accounts, UIDs, hosts, pipes, rooms) stand in many lines: escaped here,
    // none can start a line of its own in the file or the viewer.
    const std::string text = EscapeControls(raw);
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
  if (file_ == nullptr) file_ = OpenPrivateAppend(path_);
  std::string line = "[" + FormatLogTime(std::chrono::system_clock::now()) + "] ";
  line.append(text);
  const bool written = file_ != nullptr && std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
                       std::fwrite("\r\n", 1, 2, file_) == 2 && std::fflush(file_) == 0;
  if (written) return;
  // A line the file cannot take (a full disk, say) goes to the standard error, which the
  // service manager keeps in the system journal; the file is opened afresh for the next line.
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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
  if (hold_viewer_) {
    if (held_viewer_.size() < kMaxHeldViewerLines) held_viewer_.emplace_back(id, record);
    return;
  }
  SendViewerDatagram(id, record);
}

void ServerLog::HoldViewerDatagrams() {
  std::lock_guard guard(lock_);
  hold_viewer_ = true;
}

void ServerLog::ReleaseViewerDatagrams() {
  std::lock_guard guard(lock_);
  hold_viewer_ = false;
  for (const auto& [id, record] : held_viewer_) SendViewerDatagram(id, record);
  held_viewer_.clear();
}

void ServerLog::SendViewerDatagram(const Bytes& id, const Bytes& record) {
  if (viewer_socket_ < 0) return;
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
