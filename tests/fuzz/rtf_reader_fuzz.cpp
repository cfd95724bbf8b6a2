// The rich-text reader on arbitrary bytes: any input gives a document (what could be read), and
// writing that document and reading it back gives the same plain text.
#include <QGuiApplication>
#include <QTextDocument>
#include <cstdint>
#include <cstdlib>

#include "client/rtf/rtf.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  QTextDocument first;
  tavrel::client::rtf::Read(input, first);
  QTextDocument second;
  tavrel::client::rtf::Read(tavrel::client::rtf::Write(first), second);
  // Pictures that did not decode are left out both times; text survives the round trip.
  if (second.toPlainText().remove(QChar::ObjectReplacementCharacter) !=
      first.toPlainText().remove(QChar::ObjectReplacementCharacter))
    std::abort();
  return 0;
}
