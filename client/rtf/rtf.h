#pragma once
// Rich Text Format in and out of a text document: fonts, colours, bold, italic, underline and
// size, paragraphs and their alignment, \u and \'hh escapes (with the \ansicpg code page), PNG
// and JPEG pictures and HYPERLINK fields. Qt Gui only: no window is needed to read or write it.
#include <QString>
#include <QTextDocument>
#include <QTextFragment>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::client::rtf {

// The most a picture read from RTF may hold, encoded: as much as a message body carries.
inline constexpr qsizetype kMaxPictureBytes = 4 * 1024 * 1024;

// How text outside ASCII is written: kUnicode as \u escapes, kAnsi as \'hh bytes of code page
// 1252 where the page has the character (and as \u where it has not).
enum class RtfText { kUnicode, kAnsi };

// The text an object of the document's own kind (an instant button) leaves as, written plain;
// nothing leaves it out.
using ObjectText = std::function<std::optional<QString>(const QTextDocument&, const QTextFragment&)>;

std::string Write(const QTextDocument& document, RtfText form = RtfText::kUnicode, const ObjectText& object_text = {});
// Appends the RTF text at the end of the document; malformed input gives what could be read.
void Read(std::string_view rtf, QTextDocument& document);

}  // namespace tavrel::client::rtf
