/*
 * Puts message buttons into a QTextDocument as object replacement characters whose character
 * format holds every field of the button record, and draws them through a ButtonObject handler
 * registered once per document. ButtonFormat and FromFormat map a record to and from those format
 * properties, ButtonPositions finds each such character, and ButtonAt reads one back. For sending,
 * BodyWithMarkers swaps each button for the marker text in a copy of the document. On receipt,
 * LoadBodyWithButtons loads the HTML and InsertButton replaces the markers one by one with the
 * records, in order.
 */
#include "client/windows/instant_button.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextDocumentFragment>

#include "client/windows/body_document.h"
#include "platform/qt_text.h"

namespace tavrel::client::windows {
namespace {

// Property ids start just above QTextFormat::UserProperty so they cannot collide with Qt's own
// format properties; each one holds one field of the button record, and the rest follow in
// sequence.
enum ButtonProperty : int {
  kCaption = QTextFormat::UserProperty + 1,
  kInstant,
  kDelivery,
  kState,
  kLaunch,
  kLink,
};

// Builds the format that makes a character a button: the object type sends drawing to
// ButtonObject, and the record's fields ride along as properties so the record can be rebuilt from
// the document alone.
QTextCharFormat ButtonFormat(const MessageButton& button) {
  QTextCharFormat format;
  format.setObjectType(kButtonObjectType);
  format.setProperty(kCaption, Q(button.caption));
  format.setProperty(kInstant, button.instant_reply);
  format.setProperty(kDelivery, button.delivery_response);
  format.setProperty(kState, button.state);
  format.setProperty(kLaunch, button.launch);
  format.setProperty(kLink, Q(button.launch_link));
  // The sender's caption as text: a tip taken for rich text would read a picture it names from
  // this computer's files.
  format.setToolTip(Qt::convertFromPlainText(Q(button.caption), Qt::WhiteSpaceNormal));
  return format;
}

// Reverses ButtonFormat; a property that is absent converts to an empty string, false or 0.
MessageButton FromFormat(const QTextFormat& format) {
  MessageButton button;
  button.caption = format.property(kCaption).toString().toStdString();
  button.instant_reply = format.property(kInstant).toBool();
  button.delivery_response = format.property(kDelivery).toBool();
  button.state = format.property(kState).toInt();
  button.launch = format.property(kLaunch).toBool();
  button.launch_link = format.property(kLink).toString().toStdString();
  return button;
}

bool IsButton(const QTextCharFormat& format) { return format.objectType() == kButtonObjectType; }

// Positions of the buttons, in order.
std::vector<int> ButtonPositions(const QTextDocument& document) {
  std::vector<int> out;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!IsButton(fragment.charFormat())) continue;
      const QString text = fragment.text();
      // One fragment can hold several adjacent buttons when their formats are equal, so every
      // object character in it is counted: a fragment at position 10 holding two of them yields 10
      // and 11.
      for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QChar::ObjectReplacementCharacter) out.push_back(fragment.position() + i);
      }
    }
  }
  return out;
}

}  // namespace

int ButtonWidth(const QString& caption) {
  return QFontMetrics(QApplication::font()).horizontalAdvance(caption) + 12;
}

// Sizes the object from its own caption: a caption 40 pixels wide gives a ButtonWidth of 52 and an
// object 60 wide, and the height is the font's line height plus 10.
QSizeF ButtonObject::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
  const QString caption = format.property(kCaption).toString();
  const QFontMetrics metrics(QApplication::font());
  return QSizeF(ButtonWidth(caption) + 8, metrics.height() + 10);
}

void ButtonObject::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int, const QTextFormat& format) {
  QStyleOptionButton option;
  // The button is drawn 1 pixel inside the object on each side, so neighbouring buttons do not
  // touch.
  option.rect = rect.toRect().adjusted(1, 1, -1, -1);
  option.text = format.property(kCaption).toString();
  option.state = QStyle::State_Enabled | QStyle::State_Raised;
  option.palette = QApplication::palette();
  option.fontMetrics = QFontMetrics(QApplication::font());
  // Saving and restoring the painter keeps the font set here from carrying over to the text drawn
  // after the object.
  painter->save();
  painter->setFont(QApplication::font());
  QApplication::style()->drawControl(QStyle::CE_PushButton, &option, painter);
  painter->restore();
}

void RegisterButtons(QTextDocument& document) {
  // The document's dynamic property records that the handler is in place, so a second call returns
  // early; the handler is parented to the document and is deleted with it.
  if (document.property("tavrelButtons").toBool()) return;
  auto* handler = new ButtonObject(&document);  // owned by the document
  document.documentLayout()->registerHandler(kButtonObjectType, handler);
  document.setProperty("tavrelButtons", true);
}

void InsertButton(QTextCursor cursor, const MessageButton& button, bool at_marker) {
  QTextDocument& document = *cursor.document();
  RegisterButtons(document);
  if (at_marker) {
    // Searches from position 0, so each call uses up the first marker that remains; removing the
    // selected match leaves the cursor where the marker stood.
    const QTextCursor found = document.find(QString::fromLatin1(kButtonMarker), 0);
    if (!found.isNull()) {
      cursor = found;
      cursor.removeSelectedText();
    } else {
      cursor.movePosition(QTextCursor::End);
      // characterCount includes the final paragraph separator, so the last real character sits two
      // below it: a body "ab" has a count of 3 and a last index of 1. An empty body gives -1 and
      // counts as not ending with a button.
      const int last = document.characterCount() - 2;
      const bool ends_with_button = last >= 0 && document.characterAt(last) == QChar::ObjectReplacementCharacter &&
                                    ButtonAt(document, last).has_value();
      if (!ends_with_button) {
        cursor.insertBlock();
        cursor.insertBlock();
      }
    }
  }
  // Without at_marker the object character goes wherever the caller's cursor stands.
  cursor.insertText(QString(QChar::ObjectReplacementCharacter), ButtonFormat(button));
}

int ClickedPosition(const QTextEdit& view, const QMouseEvent& release) {
  if (release.button() != Qt::LeftButton) return -1;
  // The release position is in viewport coordinates; adding the scroll bars' values shifts it into
  // the layout's document coordinates. ExactHit yields -1 unless the point lies on a character.
  const QPointF at = release.position() + QPointF(view.horizontalScrollBar()->value(), view.verticalScrollBar()->value());
  return view.document()->documentLayout()->hitTest(at, Qt::ExactHit);
}

std::optional<MessageButton> ButtonAt(const QTextDocument& document, int position) {
  if (position < 0 || position >= document.characterCount()) return std::nullopt;
  QTextCursor cursor(const_cast<QTextDocument*>(&document));
  // Selecting exactly one character puts the cursor after it, so charFormat reads the format of
  // the character at position itself.
  cursor.setPosition(position);
  cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
  if (cursor.selectedText() != QString(QChar::ObjectReplacementCharacter)) return std::nullopt;
  const QTextCharFormat format = cursor.charFormat();
  if (!IsButton(format)) return std::nullopt;
  return FromFormat(format);
}

void SetButtonAt(QTextDocument& document, int position, const MessageButton& button) {
  // Overwrites only the format of the one character and keeps the object character, so the view
  // redraws it with the new caption and later reads return the new record.
  QTextCursor cursor(&document);
  cursor.setPosition(position);
  cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
  cursor.setCharFormat(ButtonFormat(button));
}

std::vector<MessageButton> Buttons(const QTextDocument& document) {
  std::vector<MessageButton> out;
  // Each position is checked again through ButtonAt, which either returns the record or causes the
  // position to be skipped.
  for (int position : ButtonPositions(document)) {
    if (auto button = ButtonAt(document, position)) out.push_back(*button);
  }
  return out;
}

std::string BodyWithMarkers(const QTextDocument& document) {
  // Works on a copy, so the shown document keeps its buttons.
  BodyDocument copy;
  QTextCursor(&copy).insertFragment(QTextDocumentFragment(&document));
  copy.SettlePictures();
  const std::vector<int> positions = ButtonPositions(copy);
  // From the last to the first, so earlier positions stay valid.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    QTextCursor cursor(&copy);
    cursor.setPosition(*it);
    cursor.setPosition(*it + 1, QTextCursor::KeepAnchor);
    // The marker takes the block's character format with the object type cleared, so it is plain
    // text that ButtonPositions and ButtonAt do not treat as a button.
    QTextCharFormat plain = cursor.block().charFormat();
    plain.setObjectType(QTextFormat::NoObject);
    cursor.insertText(QString::fromLatin1(kButtonMarker), plain);
  }
  return copy.Body();
}

void LoadBodyWithButtons(QTextDocument& document, std::string_view html, const std::vector<MessageButton>& buttons) {
  // A BodyDocument loads through its own SetBody; any other document takes the HTML directly.
  if (auto* body = qobject_cast<BodyDocument*>(&document)) {
    body->SetBody(html);
  } else {
    document.setHtml(Q(html));
  }
  RegisterButtons(document);
  // Each record uses up the first marker left, so the n-th record lands on the n-th marker.
  // Records beyond the markers go to the end, and markers beyond the records stay as text.
  for (const MessageButton& button : buttons) InsertButton(QTextCursor(&document), button, true);
}

}  // namespace tavrel::client::windows
