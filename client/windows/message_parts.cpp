/*
 * Turns message attachments into files and opens message targets, and builds the refusal text for
 * oversized messages. A received attachment is reduced to a base name, inflated within
 * kMaxInflatedSize, and written to a new file that never replaces an existing one.
 * WriteAttachmentTo instead overwrites a path the user chose. OpenTarget acts only through
 * MessageParts callbacks: execute opens, ask puts the question and message_box reports failures.
 */
#include "client/windows/message_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cmath>

#include "client/core/personal_folder.h"
#include "platform/desktop_opener.h"
#include "protocol/compression.h"

namespace tavrel::client::windows {

// Worked cases: 1500000 bytes gives 15 tenths and reads 1.5MB; 2000000 gives 20 tenths, "2.0",
// then 2MB; 40000 gives 0.4, which rounds to 0 tenths, so the exact byte count is shown.
QString SizeLimitText(std::int64_t limit_bytes) {
  // Tenths of a megabyte of 1000000 bytes, rounded half to even.
  const double tenths = std::nearbyint(static_cast<double>(limit_bytes) / 100000.0);
  const QString tail = QStringLiteral("\r\n\r\nThis message has not been sent.");
  if (tenths == 0.0) {
    return QStringLiteral("The total message size has been limited to %1 bytes.").arg(limit_bytes) + tail;
  }
  const double megabytes = tenths / 10.0;
  const QString m = QString::number(megabytes, 'f', 1).remove(QRegularExpression(QStringLiteral("\\.0$")));
  return QStringLiteral("The total message size has been limited to %1MB.").arg(m) + tail;
}

std::string SafeAttachmentName(std::string_view sender_name) {
  // Only what follows the last slash or backslash is kept, so "a/b\c.txt" becomes "c.txt" and no
  // folder part of the sender's name reaches a path.
  const std::size_t cut = sender_name.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? sender_name : sender_name.substr(cut + 1));
  std::erase_if(name, [](char c) { return c == '\0' || static_cast<unsigned char>(c) < 0x20; });
  // An empty result tells callers to refuse the name.
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

std::string WriteReceivedFile(const std::string& folder, std::string_view name, std::string_view compressed) {
  const std::string safe = SafeAttachmentName(name);
  if (folder.empty() || safe.empty()) return {};
  // Inflation comes before any file is created, so an attachment that fails to inflate leaves
  // nothing behind.
  const auto content = DecompressStream(compressed, kMaxInflatedSize);
  if (!content) return {};
  // A name taken already gets a number before its extension.
  const std::size_t dot = safe.rfind('.');
  // A leading dot is not an extension: a taken ".profile" becomes ".profile (1)", while
  // "report.pdf" becomes "report (1).pdf".
  const std::string stem = dot == std::string::npos || dot == 0 ? safe : safe.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : safe.substr(dot);
  // At most 1000 names are tried: the plain one, then numbers 1 to 999. When all are taken the
  // result is empty.
  for (int n = 0; n < 1000; ++n) {
    const std::string path = folder + "/" + (n == 0 ? safe : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL fails with EEXIST on any existing entry, links included, so that name is skipped. The
    // new file is readable only by its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < content->size()) {
      const ssize_t wrote = ::write(fd, content->data() + done, content->size() - done);
      if (wrote <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
    // A partial file is removed, so only complete attachments remain.
    if (!ok) {
      ::unlink(path.c_str());
      return {};
    }
    return path;
  }
  return {};
}

bool WriteAttachmentTo(const std::string& path, std::string_view compressed) {
  // Inflating first leaves the user's file untouched, rather than truncated, when the attachment
  // is bad.
  const auto content = DecompressStream(compressed, kMaxInflatedSize);
  if (!content || path.empty()) return false;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const auto size = static_cast<qint64>(content->size());
  return file.write(reinterpret_cast<const char*>(content->data()), size) == size && file.flush();
}

QString StartFolder(const MessageParts& parts, bool message_folder) {
  if (message_folder && parts.message_folder) {
    const QString folder = QString::fromStdString(parts.message_folder());
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  }
  return parts.state != nullptr ? QString::fromStdString(DefaultSaveFolder(parts.state->run)) : QString();
}

bool IsWebTarget(std::string_view target) {
  const QString lower = QString::fromUtf8(target.data(), static_cast<qsizetype>(target.size())).trimmed().toLower();
  return lower.startsWith(QStringLiteral("http://")) || lower.startsWith(QStringLiteral("https://")) ||
         lower.startsWith(QStringLiteral("www."));
}

void OpenTarget(const MessageParts& parts, QObject* owner, const std::string& target, std::function<void()> then) {
  // Every early return goes through finish, so `then` still runs when nothing is opened.
  const auto finish = [&then] {
    if (then) then();
  };
  if (target.empty() || !parts.execute) return finish();
  std::string open = target;
  // "www." is a web address too.
  if (QString::fromStdString(target).trimmed().toLower().startsWith(QStringLiteral("www.")))
    open = "http://" + QString::fromStdString(target).trimmed().toStdString();
  // The window and its parts may be gone by the time the opener ends (a launch closes the
  // window it came from): the box keeps its own copy.
  const auto go = [execute = parts.execute, box = parts.message_box, open] {
    execute(open, [box, open](const QString& why) {
      if (box) box(platform::CannotOpenText(QString::fromStdString(open), why), BoxKind::kError);
    });
  };
  if (IsWebTarget(target)) {
    go();
    return finish();
  }
  // Without a way to ask, a non-web target is never opened, but `then` still runs.
  if (!parts.ask) return finish();
  const QString question = QStringLiteral("Open the following target?\r\n\r\n") + QString::fromStdString(target);
  // The answer may come after the window that asked closed its parts: it keeps its own copies.
  parts.ask(owner, question, [go, then = std::move(then)](bool yes) {
    // No only skips the opening; `then` runs for either answer.
    if (yes) go();
    if (then) then();
  });
}

}  // namespace tavrel::client::windows
