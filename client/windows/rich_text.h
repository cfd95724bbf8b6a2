#pragma once
// Rich Text Format out of a message body with its instant buttons, which leave as "[caption]"
// (the reader and writer themselves are in client/rtf). Also the page a message prints on.
#include <QString>
#include <QWidget>
#include <QTextDocument>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/rtf/rtf.h"

namespace tavrel::client::windows {

using rtf::RtfText;

std::string WriteRtf(const QTextDocument& document, RtfText form = RtfText::kUnicode);
// Appends the RTF text at the end of the document; malformed input gives what could be read.
inline void ReadRtf(std::string_view text, QTextDocument& document) { rtf::Read(text, document); }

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
