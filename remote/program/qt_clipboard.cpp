/*
 * Reads and writes the host clipboard as UTF-8 bytes through QApplication's clipboard.
 */
#include "remote/program/qt_clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

namespace tavrel::remote {

std::optional<Bytes> QtClipboard::ReadText() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  // No MIME data gives nullopt; data without text gives empty bytes.
  if (!data) return std::nullopt;
  const QByteArray text = data->text().toUtf8();
  return Bytes(text.constData(), static_cast<std::size_t>(text.size()));
}

bool QtClipboard::WriteText(ByteView text) {
  QApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return true;
}

}  // namespace tavrel::remote
