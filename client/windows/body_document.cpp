#include "client/windows/body_document.h"

#include <QBuffer>
#include <QImageReader>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QUrl>
#include <cmath>

#include "protocol/body_text.h"

namespace tavrel::client::windows {
namespace {

const QString kBroken = QStringLiteral("qrc:/tavrel/broken.svg");

// A document that loads nothing at all and is never laid out: the place where a received body
// is looked at before it reaches a document that draws.
class InertDocument final : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Our own bundled pictures, and nothing else of the resource system.
QImage Bundled(const QString& name) {
  const QUrl url(name);
  const QString path = url.scheme() == QLatin1String("qrc") ? ":" + url.path() : name;
  if (!path.startsWith(QLatin1String(":/tavrel/"))) return {};
  return QImage(path);
}

// The size to decode at: the size the document shows, no side above the cap.
QSize DisplaySize(QSize natural, QSizeF display) {
  QSizeF size(natural);
  if (display.width() > 0 && display.height() > 0) {
    size = display;
  } else if (display.width() > 0) {
    size = QSizeF(display.width(), display.width() * natural.height() / natural.width());
  } else if (display.height() > 0) {
    size = QSizeF(display.height() * natural.width() / natural.height(), display.height());
  }
  const double longest = std::max(size.width(), size.height());
  if (longest > kMaxPictureSide) size *= kMaxPictureSide / longest;
  return QSize(std::max(1, static_cast<int>(std::lround(size.width()))),
               std::max(1, static_cast<int>(std::lround(size.height()))));
}

}  // namespace

QString EmbeddedPictureName(const QImage& picture) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

BodyDocument::BodyDocument(QObject* parent) : QTextDocument(parent) {}

void BodyDocument::clear() {
  pictures_.clear();
  pixels_ = 0;
  QTextDocument::clear();
}

QImage BodyDocument::Decode(const QString& given, QSizeF display) {
  // Kept under the name the text layout asks for.
  const QString name = QUrl(given).toString(QUrl::FullyEncoded);
  if (const auto found = pictures_.constFind(name); found != pictures_.constEnd()) return *found;
  if (!name.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) return Bundled(name);
  // "data:image/png;base64,...": one of the allowed kinds, small enough, checked before decoding.
  const qsizetype comma = name.indexOf(',');
  if (comma < 0) return {};
  const QStringList head = name.mid(5, comma - 5).toLower().split(';');
  static const QStringList kinds = {QStringLiteral("image/png"), QStringLiteral("image/jpeg"), QStringLiteral("image/gif")};
  if (head.isEmpty() || !kinds.contains(head.front()) || !head.contains(QStringLiteral("base64"))) return {};
  if ((name.size() - comma - 1) / 4 * 3 > kMaxBodyPictureBytes + 3) return {};
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromPercentEncoding(name.mid(comma + 1).toLatin1()));
  if (bytes.isEmpty() || bytes.size() > kMaxBodyPictureBytes) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  const QByteArray format = reader.format();
  if (format != "png" && format != "jpeg" && format != "gif") return {};
  const QSize natural = reader.size();
  if (!natural.isValid() || natural.isEmpty()) return {};
  const QSize size = DisplaySize(natural, display);
  const qint64 pixels = qint64(size.width()) * size.height();
  if (pixels_ + pixels > kMaxDocumentPixels) return {};
  if (size != natural) reader.setScaledSize(size);
  QImage image = reader.read();
  if (image.isNull()) return {};
  pixels_ += qint64(image.width()) * image.height();
  pictures_.insert(name, image);
  return image;
}

void BodyDocument::Settle(QTextDocument& document) {
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isImageFormat()) continue;
      QTextImageFormat format = fragment.charFormat().toImageFormat();
      if (!Decode(format.name(), QSizeF(format.width(), format.height())).isNull()) continue;
      format.setName(kBroken);
      QTextCursor cursor(&document);
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.setCharFormat(format);
    }
  }
}

void BodyDocument::SetBody(std::string_view html_utf8) {
  clear();
  // The names are settled first: laying the document out would otherwise try a picture's name
  // as a local file.
  InertDocument look;
  look.setHtml(QString::fromUtf8(html_utf8.data(), static_cast<qsizetype>(html_utf8.size())));
  Settle(look);
  const QHash<QString, QImage> pictures = pictures_;
  const qint64 pixels = pixels_;
  setHtml(look.toHtml());
  pictures_ = pictures;
  pixels_ = pixels;
}

void BodyDocument::SettlePictures() { Settle(*this); }

std::string BodyDocument::Body() const { return toHtml().toStdString(); }

std::string BodyDocument::PlainText() const { return BodyDocumentToText(Body()); }

QVariant BodyDocument::loadResource(int type, const QUrl& name) {
  if (type != QTextDocument::ImageResource) return {};
  const QString text = name.toString(QUrl::FullyEncoded);
  // A picture that came in without being settled (text appended to a chat) is decoded here, within
  // the same budget.
  if (QImage picture = Decode(text, QSizeF()); !picture.isNull()) return picture;
  // Never nothing: the text layout would then open the name as a local file.
  return Bundled(kBroken);
}

}  // namespace tavrel::client::windows
