// A received body loads pictures only from itself and our own bundle: never a file, never the
// network.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QTcpServer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <fstream>

#include "client/windows/body_document.h"
#include "temp_dir.h"

namespace tavrel::client::windows {
namespace {

QString DataUrl(const char* format, const char* mime, int side = 4) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return QString("data:%1;base64,%2").arg(mime, QString::fromLatin1(bytes.toBase64()));
}

TEST(BodyDocument, LoadsOnlyEmbeddedAndBundledPictures) {
  tavrel::testing::TempDir dir;
  QImage local(4, 4, QImage::Format_RGB32);
  local.fill(Qt::blue);
  const QString file = QString::fromStdString(dir.File("local.png"));
  ASSERT_TRUE(local.save(file));
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const QString web = QString("http://127.0.0.1:%1/x.png").arg(server.serverPort());

  BodyDocument doc;
  struct Case {
    QString source;
    bool loads;
  };
  const std::vector<Case> cases = {
      {DataUrl("PNG", "image/png"), true},
      {DataUrl("JPEG", "image/jpeg"), true},
      {DataUrl("GIF", "image/gif"), QImageWriter::supportedImageFormats().contains("gif")},
      {DataUrl("BMP", "image/bmp"), false},   // not an allowed kind
      {DataUrl("BMP", "image/png"), false},   // claims PNG, is not
      {"data:image/png;base64," + QString(kMaxBodyPictureBytes / 3 * 4 + 16, 'A'), false},  // over the cap
      {"file://" + file, false},
      {file, false},
      {web, false},
      {"qrc:/tavrel/tavrel.svg", true},
      {"qrc:/qt-project.org/qmessagebox/images/qtlogo-64.png", false},  // not ours
  };
  for (const Case& c : cases) {
    const QVariant result = doc.resource(QTextDocument::ImageResource, QUrl(c.source));
    EXPECT_EQ(result.isValid() && !result.value<QImage>().isNull(), c.loads) << c.source.left(60).toStdString();
  }
  // A whole body with such pictures lays out without touching the network or the file.
  doc.SetBody(("<p>Hi <img src=\"" + file + "\"><img src=\"" + web + "\"></p><p>&lt;/BUTTON&gt;</p>").toStdString());
  doc.size();  // forces the layout and its picture loads
  QTest::qWait(50);
  EXPECT_FALSE(server.hasPendingConnections());
  // Every picture left in the document is one the resource loader gives.
  QStringList names;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isImageFormat()) names << it.fragment().charFormat().toImageFormat().name();
    }
  }
  EXPECT_EQ(names, (QStringList{"qrc:/tavrel/broken.svg", "qrc:/tavrel/broken.svg"}));
  EXPECT_NE(doc.PlainText().find("</BUTTON>"), std::string::npos);
  EXPECT_EQ(doc.PlainText().rfind("Hi", 0), 0u);
}

}  // namespace
}  // namespace tavrel::client::windows
