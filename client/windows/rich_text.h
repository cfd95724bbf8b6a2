#pragma once
// Rich Text Format in and out of a message body: fonts, colours, bold, italic, underline and
// size, paragraphs and their alignment, \u and \'hh escapes (with the \ansicpg code page), PNG
// and JPEG pictures and HYPERLINK fields. Instant buttons leave as "[caption]". Also the page
// a message prints on.
#include <QString>
#include <QWidget>
#include <QTextDocument>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::client::windows {

// How text outside ASCII is written: kUnicode as \u escapes, kAnsi as \'hh bytes of code page
// 1252 where the page has the character (and as \u where it has not).
enum class RtfText { kUnicode, kAnsi };

std::string WriteRtf(const QTextDocument& document, RtfText form = RtfText::kUnicode);
// Appends the RTF text at the end of the document; malformed input gives what could be read.
void ReadRtf(std::string_view rtf, QTextDocument& document);

// The printed page: each header line a bold label and a plain value in Verdana 10 (or the
// system's sans serif), a rule line, then a copy of the body.
std::unique_ptr<QTextDocument> PrintDocument(const QTextDocument& body,
                                             const std::vector<std::pair<QString, QString>>& header);

// Opens the print dialog over `over`'s window and prints the page `page` makes after OK; where
// the system has no printer, into a PDF file the user names. Nothing waits for the dialog.
void OpenPrintPage(QWidget& over, std::function<std::unique_ptr<QTextDocument>()> page, const QString& title);
// The file an export writes: the chosen name with ".rtf" added unless it ends so (a name of
// four characters or fewer is taken as it stands).
QString RtfFileName(const QString& chosen);
// Prints the page into a PDF file with 20 mm margins; false when nothing was written.
bool PrintToPdfFile(QTextDocument& page, const QString& title, const QString& path);

}  // namespace tavrel::client::windows
