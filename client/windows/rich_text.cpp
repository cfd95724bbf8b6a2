/*
 * Exports message bodies as RTF and lays them out for printing. WriteRtf hands rtf::Write a
 * callback that turns each instant button into its bracketed caption. PrintDocument builds a new
 * body document with header lines, a rule and a copy of the body. OpenPrintPage sends the page
 * that document makes to a printer the user picks or, when the system lists no printer, to a PDF
 * file through PrintToPdfFile.
 */
#include "client/windows/rich_text.h"

#include <QFileInfo>
#include <QPrinter>
#include <QPrinterInfo>
#include <QFontDatabase>
#include <QTextCursor>
#include <QTextDocumentFragment>

#include "client/windows/body_document.h"
#include "client/windows/instant_button.h"
#include "client/windows/standard_dialogs.h"

namespace tavrel::client::windows {

// The build fails if the RTF reader's picture limit and the body's picture limit ever differ.
static_assert(rtf::kMaxPictureBytes == kMaxBodyPictureBytes, "an imported picture is one a body may carry");

std::string WriteRtf(const QTextDocument& document, RtfText form) {
  // Returns nothing for a fragment that is not a button object, or where no button is found at its
  // position. A button captioned "Accept" gives "[Accept]".
  const auto button_text = [](const QTextDocument& from, const QTextFragment& fragment) -> std::optional<QString> {
    if (fragment.charFormat().objectType() != kButtonObjectType) return std::nullopt;
    const std::optional<MessageButton> button = ButtonAt(from, fragment.position());
    if (!button) return std::nullopt;
    return QLatin1Char('[') + QString::fromStdString(button->caption) + QLatin1Char(']');
  };
  return rtf::Write(document, form, button_text);
}

std::unique_ptr<QTextDocument> PrintDocument(const QTextDocument& body,
                                             const std::vector<std::pair<QString, QString>>& header) {
  auto page = std::make_unique<BodyDocument>();
  // Buttons are registered on the new page before the body is copied in, so the copied button
  // objects have a handler there.
  RegisterButtons(*page);
  QTextCursor cursor(page.get());
  // Verdana is used when installed; otherwise the system's general font family is used.
  const QString family = QFontDatabase::families().contains(QStringLiteral("Verdana"))
                             ? QStringLiteral("Verdana")
                             : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  QTextCharFormat plain;
  plain.setFontFamilies({family});
  plain.setFontPointSize(10);
  QTextCharFormat bold = plain;
  bold.setFontWeight(QFont::Bold);
  // The new document already holds one empty block, so a block is started before every header line
  // except the first.
  bool first = true;
  for (const auto& [label, value] : header) {
    if (!first) cursor.insertBlock();
    first = false;
    cursor.insertText(label, bold);
    cursor.insertText(value, plain);
  }
  cursor.insertBlock();
  cursor.insertText(QStringLiteral("_________________________________"), plain);
  cursor.insertBlock();
  // The whole body is copied in after the rule, as a fragment.
  cursor.insertFragment(QTextDocumentFragment(&body));
  page->SettlePictures();
  return page;
}

QString RtfFileName(const QString& chosen) {
  // "notes" (five characters) becomes "notes.rtf", "a.RTF" stays as it is, and "ab.x" stays
  // unchanged because it is only four characters long.
  if (chosen.size() > 4 && !chosen.endsWith(QStringLiteral(".RTF"), Qt::CaseInsensitive)) return chosen + QStringLiteral(".rtf");
  return chosen;
}

bool PrintToPdfFile(QTextDocument& page, const QString& title, const QString& path) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(path);
  printer.setDocName(title);
  printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
  page.print(&printer);
  // Success is judged by a non-empty output file, so a missing or empty file counts as failure.
  return QFileInfo(path).size() > 0;
}

void OpenPrintPage(QWidget& over, std::function<std::unique_ptr<QTextDocument>()> page, const QString& title) {
  // With no printer, the save dialog proposes the title plus ".pdf". The page is built only once a
  // path has been chosen.
  if (QPrinterInfo::availablePrinters().isEmpty()) {
    OpenSaveFileName(over, QStringLiteral("Print"), title + QStringLiteral(".pdf"), QStringLiteral("PDF Files (*.pdf)"),
                     [page, title](const QString& path) { PrintToPdfFile(*page(), title, path); });
    return;
  }
  OpenPrint(over, [page, title](QPrinter& printer) {
    printer.setDocName(title);
    // A fresh page is built for each print that OK starts.
    page()->print(&printer);
  });
}

}  // namespace tavrel::client::windows
