#include "client/windows/body_document.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QUrl>

#include "protocol/body_text.h"

namespace tavrel::client::windows {
namespace {

// "data:image/png;base64,...": the picture when it is one of the allowed kinds and small enough.
QVariant DataPicture(const QUrl& url) {
  const QString text = url.toString(QUrl::FullyEncoded);
  const qsizetype comma = text.indexOf(',');
  if (comma < 0) return {};
  const QString head = text.mid(5, comma - 5).toLower();  // after "data:"
  static const QStringList kinds = {"image/png", "image/jpeg", "image/gif"};
  const QStringList parts = head.split(';');
  if (parts.isEmpty() || !kinds.contains(parts.front()) || !parts.contains("base64")) return {};
  // Decoded size from the encoded length, checked before decoding anything.
  const qsizetype encoded = text.size() - comma - 1;
  if (encoded / 4 * 3 > kMaxBodyPictureBytes + 3) return {};
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromPercentEncoding(text.mid(comma + 1).toLatin1()));
  if (bytes.isEmpty() || bytes.size() > kMaxBodyPictureBytes) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  const QByteArray format = reader.format();
  if (format != "png" && format != "jpeg" && format != "gif") return {};
  // A small file may still claim a huge picture.
  const QSize size = reader.size();
  if (!size.isValid() || qint64(size.width()) * size.height() > 16LL * 1024 * 1024) return {};
  QImage image = reader.read();
  if (image.isNull()) return {};
  return image;
}

}  // namespace

BodyDocument::BodyDocument(QObject* parent) : QTextDocument(parent) {}

void BodyDocument::SetBody(std::string_view html_utf8) {
  setHtml(QString::fromUtf8(html_utf8.data(), static_cast<qsizetype>(html_utf8.size())));
  SettlePictures();
}

void BodyDocument::SettlePictures() {
  static const QUrl kBroken(QStringLiteral("qrc:/tavrel/broken.svg"));
  for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isImageFormat()) continue;
      QTextImageFormat format = fragment.charFormat().toImageFormat();
      const QUrl url(format.name());
      QVariant picture = resource(QTextDocument::ImageResource, url);
      if (picture.isValid()) {
        addResource(QTextDocument::ImageResource, url, picture);  // never looked up again
        continue;
      }
      format.setName(kBroken.toString());
      QTextCursor cursor(this);
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.setCharFormat(format);
    }
  }
}

std::string BodyDocument::Body() const { return toHtml().toStdString(); }

std::string BodyDocument::PlainText() const { return BodyDocumentToText(Body()); }

QVariant BodyDocument::loadResource(int type, const QUrl& name) {
  if (type != QTextDocument::ImageResource) return {};
  if (name.scheme() == QLatin1String("data")) return DataPicture(name);
  // Our own bundled pictures, and nothing else of the resource system.
  const QString path = name.scheme() == QLatin1String("qrc") ? ":" + name.path() : name.toString();
  if (path.startsWith(QLatin1String(":/tavrel/"))) {
    QImage image(path);
    if (!image.isNull()) return image;
  }
  return {};
}

}  // namespace tavrel::client::windows
