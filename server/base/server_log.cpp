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
#include "protocol/viewer_channel.h"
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

// Private parts stand between these two: no escaped text holds either.
constexpr char kPrivateOpen = '\x0E';
constexpr char kPrivateClose = '\x0F';

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of a GUID text at the start of `rest` (8-4-4-4-12 hexadecimal digits, in braces or
// not), or 0.
std::size_t GuidLength(std::string_view rest) {
  const bool braced = !rest.empty() && rest.front() == '{';
  const std::string_view digits = rest.substr(braced ? 1 : 0);
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t group = 0; group < std::size(kGroups); ++group) {
    if (group > 0) {
      if (at >= digits.size() || digits[at] != '-') return 0;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[group]; ++i, ++at)
      if (at >= digits.size() || !IsHex(digits[at])) return 0;
  }
  if (at < digits.size() && IsHex(digits[at])) return 0;
  if (!braced) return at;
  return at < digits.size() && digits[at] == '}' ? at + 2 : 0;
}

// The line as its readers see it, and as a datagram carries it (private parts and GUIDs hidden).
struct LineTexts {
  std::string whole;
  std::string shown;
};

LineTexts SplitPrivate(std::string_view raw) {
  LineTexts texts;
  bool inside = false;
  const std::size_t last_close = raw.rfind(kPrivateClose);
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    // A mark that opens nothing or closes nothing is text, escaped as any control character.
    if (c == kPrivateOpen && !inside && last_close != std::string_view::npos && last_close > i) {
      inside = true;
      texts.shown += kHiddenText;
      ++i;
      continue;
    }
    if (c == kPrivateClose && inside) {
      inside = false;
      ++i;
      continue;
    }
    texts.whole += c;
    if (inside) {
      ++i;
      continue;
    }
    if (const std::size_t guid = (i == 0 || !IsHex(raw[i - 1])) ? GuidLength(raw.substr(i)) : 0; guid > 0) {
      texts.whole.append(raw.substr(i + 1, guid - 1));
      texts.shown += kHiddenText;
      i += guid;
      continue;
    }
    texts.shown += c;
    ++i;
  }
  texts.whole = EscapeControls(texts.whole);
  texts.shown = EscapeControls(texts.shown);
  return texts;
}

}  // namespace

std::string PrivateText(std::string_view text) {
  return std::string(1, kPrivateOpen) + EscapeControls(text) + std::string(1, kPrivateClose);
}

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
  channel_.Close();
}

void ServerLog::CloseLogFile() {
  std::lock_guard guard(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void ServerLog::cWriteLog(std::string_view raw) {
  try {
    // Names a peer gave (accounts, UIDs, hosts, pipes, rooms) stand in many lines: escaped here,
    // none can start a line of its own in the file or the viewer, nor turn the line around.
    const LineTexts text = SplitPrivate(raw);
    std::lock_guard guard(lock_);
    try {
      if (!in_viewer_send_) {
        const auto record = [](const std::string& line) {
          TaggedRecord made = TaggedRecord::WithMessage(kMsgServerMsg);
          made.AddString(kTagServerMsgText, line);
          return std::move(made.bytes());
        };
        Bytes shown = record(text.shown);
        Bytes whole = text.whole == text.shown ? Bytes() : record(text.whole);
        SendViewer(shown, whole.empty() ? &shown : &whole);
      }
    } catch (...) {
    }
    if (settings_.ConsoleLog.load()) WriteFileLine(text.whole);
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

void ServerLog::cOutStreamViewer(Bytes& record) { SendViewer(record, nullptr); }

void ServerLog::SendViewer(Bytes& record, Bytes* whole) {
  std::lock_guard guard(lock_);
  in_viewer_send_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_viewer_send_};

  CipherContext none;
  const bool same = whole == &record;
  if (!cEncryptNetSum(record, kCipherNone, none) || (whole != nullptr && !same && !cEncryptNetSum(*whole, kCipherNone, none))) {
    // Logged to the file only: the datagram of this line is what failed.
    cWriteLog(ExceptionText("The record could not be enveloped", "cOutStreamViewer"));
    return;
  }
  const std::string id = CreateUniqueID();
  if (id.empty()) return;
  // The channel first: a viewer that reads both knows the line's datagrams by then.
  if (whole != nullptr && !hold_viewer_) channel_.Send(id, *whole);
  if (viewer_socket_ < 0) return;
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

void ServerLog::OpenViewerChannel() {
  std::lock_guard guard(lock_);
  const int port = settings_.PortSUDP.load();
  if (channel_.open() || port <= 0) return;
  // Another program that took the name first gets nothing: no viewer then has the whole lines.
  if (!channel_.Open(port, readers_))
    cWriteLog("The viewer channel " + ViewerChannelAddress(port) +
              " is taken by another program: viewers show this server's lines with their user ids hidden.");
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
