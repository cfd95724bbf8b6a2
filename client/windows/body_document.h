#pragma once
// The body document of a message: HTML (UTF-8) in a text document that loads no resource but
// pictures carried in the body itself (data: PNG, JPEG or GIF up to a size cap) and our own
// bundled pictures. A received body never makes the client read a local file or touch the
// network.
#include <QTextDocument>
#include <string>
#include <string_view>

namespace tavrel::client::windows {

// The most a picture inside a body may hold, decoded.
inline constexpr qsizetype kMaxBodyPictureBytes = 4 * 1024 * 1024;

class BodyDocument final : public QTextDocument {
  Q_OBJECT

 public:
  explicit BodyDocument(QObject* parent = nullptr);

  // Loads the body and settles its pictures (see SettlePictures).
  void SetBody(std::string_view html_utf8);
  // Every picture of the document that is not an allowed embedded or bundled one is pointed at
  // our "broken picture", and the allowed ones are loaded once: the text layout would otherwise
  // try a picture's name as a local file when no resource gives it. Run after any HTML insert.
  void SettlePictures();
  // The document as HTML (UTF-8), the form it travels in.
  std::string Body() const;
  // The body as plain text, by the same routine the server's e-mail gateway uses.
  std::string PlainText() const;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

}  // namespace tavrel::client::windows
