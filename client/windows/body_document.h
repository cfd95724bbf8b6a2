#pragma once
// The body document of a message: HTML (UTF-8) in a text document that loads no resource but
// pictures carried in the body itself (data: PNG, JPEG or GIF up to a size cap) and our own
// bundled pictures. A received body never makes the client read a local file or touch the
// network, and its pictures are decoded at their display size within a budget of pixels.
#include <QHash>
#include <QImage>
#include <QTextDocument>
#include <string>
#include <string_view>

namespace tavrel::client::windows {

// The most a picture inside a body may hold, encoded.
inline constexpr qsizetype kMaxBodyPictureBytes = 4 * 1024 * 1024;
// The longest side a picture is decoded at: a window never shows more.
inline constexpr int kMaxPictureSide = 2048;
// The pixels all pictures of one document may take together, decoded (64 MiB at 32 bits).
inline constexpr qint64 kMaxDocumentPixels = 16LL * 1024 * 1024;

// The name under which a picture travels inside a body: a data: PNG.
QString EmbeddedPictureName(const QImage& picture);

class BodyDocument final : public QTextDocument {
  Q_OBJECT

 public:
  explicit BodyDocument(QObject* parent = nullptr);

  // Loads the body. Every picture name is settled before the HTML reaches this document: a name
  // that is not an allowed embedded or bundled picture, or one past the pixel budget, becomes
  // our "broken picture".
  void SetBody(std::string_view html_utf8);
  // The same for pictures that came in by an insert (a reply's quote, a paste, an import).
  void SettlePictures();
  // The document as HTML (UTF-8), the form it travels in.
  std::string Body() const;
  // The body as plain text, by the same routine the server's e-mail gateway uses.
  std::string PlainText() const;
  // The pixels the decoded pictures take now.
  qint64 picture_pixels() const { return pixels_; }
  void clear() override;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  // The decoded picture of an allowed name within the budget, kept for the document; null
  // when the name is not allowed or the budget is spent.
  QImage Decode(const QString& name, QSizeF display);
  // Renames every picture of `document` that Decode refuses to the broken picture.
  void Settle(QTextDocument& document);

  QHash<QString, QImage> pictures_;
  qint64 pixels_ = 0;
};

}  // namespace tavrel::client::windows
