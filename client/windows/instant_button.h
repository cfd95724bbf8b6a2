#pragma once
// Instant buttons inside a message body: text objects drawn as push buttons, carrying their
// button record in the character format. The body travels with a "</BUTTON>" marker where each
// button stands; the records travel beside it, in document order.
#include <QMouseEvent>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextObjectInterface>
#include <vector>

#include "protocol/message_record.h"

namespace tavrel::client::windows {

inline constexpr int kButtonObjectType = QTextFormat::UserObject + 1;
inline constexpr const char* kButtonMarker = "</BUTTON>";

// Draws the buttons of a document; registered once per document.
class ButtonObject final : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)

 public:
  using QObject::QObject;
  QSizeF intrinsicSize(QTextDocument* doc, int pos, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int pos,
                  const QTextFormat& format) override;
};

// Makes the document draw buttons (idempotent).
void RegisterButtons(QTextDocument& document);
// cAddControl: a button at the cursor; with `at_marker` at the first marker (deleted), else
// at the end after a blank line pair unless the body already ends with a button.
void InsertButton(QTextCursor cursor, const MessageButton& button, bool at_marker = false);
// The button at a document position, if one stands there.
std::optional<MessageButton> ButtonAt(const QTextDocument& document, int position);
// The document position a left click released over a text view's viewport lands on exactly, or
// -1 (another button, or between characters).
int ClickedPosition(const QTextEdit& view, const QMouseEvent& release);
void SetButtonAt(QTextDocument& document, int position, const MessageButton& button);
// The buttons in document order.
std::vector<MessageButton> Buttons(const QTextDocument& document);
// The body as it travels: HTML with a marker in place of each button.
std::string BodyWithMarkers(const QTextDocument& document);
// Loads a received body and rebuilds its buttons at the markers, in order.
void LoadBodyWithButtons(QTextDocument& document, std::string_view html, const std::vector<MessageButton>& buttons);
// A button's width: its caption plus 12 pixels.
int ButtonWidth(const QString& caption);

}  // namespace tavrel::client::windows
