#include "client/collab/program_windows.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/qt_text.h"
#include "platform/window_title.h"
#include "protocol/unique_id.h"

namespace tavrel::client {

bool TitleWindows::Exists(std::string_view title) { return platform::WindowWithTitleExists(Q(title)); }

bool TitleWindows::Post(std::string_view title, std::string_view line) {
  return platform::SendToWindowWithTitle(Q(title), QByteArray(line.data(), static_cast<qsizetype>(line.size())));
}

bool PostHostControl(ProgramWindows& windows, int command) {
  if (!windows.Exists(kHostWindowTitle)) return false;
  return windows.Post(kHostWindowTitle, "CONTROL " + std::to_string(command));
}

void WhenWindowExists(ProgramWindows& windows, std::string title, int seconds, QObject& context,
                      std::function<void(bool)> done) {
  if (windows.Exists(title)) {
    done(true);
    return;
  }
  // The client's sockets and timers run while the program starts; no handler waits for it.
  auto* poll = new QTimer(&context);
  poll->setInterval(100);
  const QDeadlineTimer deadline{std::chrono::seconds(seconds)};
  QObject::connect(poll, &QTimer::timeout, &context,
                   [&windows, title = std::move(title), deadline, poll, done = std::move(done)] {
                     const bool exists = windows.Exists(title);
                     if (!exists && !deadline.hasExpired()) return;
                     poll->stop();
                     poll->deleteLater();
                     done(exists);
                   });
  poll->start();
}

std::string OneTimeToken() {
  std::array<unsigned char, 16> bytes{};
  if (!RandomBytes(bytes.data(), bytes.size())) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string WriteSecretSwitches(const std::string& folder, const std::vector<std::string>& lines) {
  if (folder.empty()) return {};
  const std::string path = folder + "/rem-" + OneTimeToken() + ".txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

bool IsSwitchAddress(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '/') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
  });
}

bool IsSwitchNumber(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SwitchText(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"') out += c;
  return out;
}

}  // namespace tavrel::client
