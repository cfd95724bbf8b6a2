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
#include <QTextEdit>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "client/windows/body_document.h"
#include "temp_dir.h"
#include "tests/support/open_watch.h"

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

// The names of the pictures the document holds, in order.
QStringList PictureNames(const QTextDocument& doc) {
  QStringList names;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isImageFormat()) names << it.fragment().charFormat().toImageFormat().name();
    }
  }
  return names;
}

using tavrel::test_support::OpenWatch;

const QString kBroken = QStringLiteral("qrc:/tavrel/broken.svg");

// A blue square saved as a PNG file of the machine; its path, empty when it could not be saved.
QString LocalPicture(const tavrel::testing::TempDir& dir, const std::string& name, int side) {
  QImage local(side, side, QImage::Format_RGB32);
  local.fill(Qt::blue);
  const QString file = QString::fromStdString(dir.File(name));
  return local.save(file) ? file : QString();
}

TEST(BodyDocument, LoadsOnlyEmbeddedAndBundledPictures) {
  tavrel::testing::TempDir dir;
  const QString file = LocalPicture(dir, "local.png", 4);
  ASSERT_FALSE(file.isEmpty());
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const QString web = QString("http://127.0.0.1:%1/x.png").arg(server.serverPort());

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
      {"local.png", false},
      {web, false},
      {"qrc:/tavrel/tavrel.svg", true},
      {"qrc:/qt-project.org/qmessagebox/images/qtlogo-64.png", false},  // not ours
  };
  const QImage broken = QImage(":/tavrel/broken.svg");
  ASSERT_FALSE(broken.isNull());
  for (const Case& c : cases) {
    BodyDocument doc;
    doc.SetBody(("<p><img src=\"" + c.source + "\"></p>").toStdString());
    const QStringList names = PictureNames(doc);
    ASSERT_EQ(names.size(), 1) << c.source.left(60).toStdString();
    EXPECT_EQ(names.front() != kBroken, c.loads) << c.source.left(60).toStdString();
    // Whatever a name asks for, the document gives a picture, so the layout never opens it itself.
    const QImage shown = doc.resource(QTextDocument::ImageResource, QUrl(names.front())).value<QImage>();
    EXPECT_FALSE(shown.isNull());
    const QImage asked = doc.resource(QTextDocument::ImageResource, QUrl(c.source)).value<QImage>();
    EXPECT_FALSE(asked.isNull());
    if (!c.loads) {
      EXPECT_EQ(asked, broken) << c.source.left(60).toStdString();
    }
  }
  EXPECT_FALSE(server.hasPendingConnections());
}

TEST(BodyDocument, APictureNamingALocalFileNeverOpensIt) {
  // A received body names a picture the receiving machine has; the document on a showing
  // editor is laid out and painted, and nobody opens the file.
  tavrel::testing::TempDir dir;
  const QString file = LocalPicture(dir, "secret.png", 40);
  ASSERT_FALSE(file.isEmpty());
  OpenWatch watch(file.toStdString());
  ASSERT_TRUE(watch.valid());
  QTextEdit view;
  auto* doc = new BodyDocument(&view);
  view.setDocument(doc);
  view.resize(300, 200);
  view.show();
  doc->SetBody(("<p>Look: <img src=\"" + file + "\"> <img src=\"file://" + file + "\" width=\"20\"></p>").toStdString());
  doc->size();
  view.viewport()->repaint();
  QTest::qWait(20);
  EXPECT_FALSE(watch.Opened()) << "the picture's file was opened";
  EXPECT_EQ(PictureNames(*doc), (QStringList{kBroken, kBroken}));
  // The same through a pasted fragment, before any settling.
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertHtml("<img src=\"" + file + "\">");
  doc->size();
  view.viewport()->repaint();
  QTest::qWait(20);
  EXPECT_FALSE(watch.Opened()) << "the pasted picture's file was opened";
}

TEST(BodyDocument, PicturesDecodeAtDisplaySizeWithinAPixelBudget) {
  // Twelve pictures of 4096 x 4096 in one small body: each is decoded at most at the capped
  // side, and those past the document's budget are not decoded at all.
  const QString big = DataUrl("PNG", "image/png", 4096);
  ASSERT_LT(big.size(), kMaxBodyPictureBytes);
  QString html = QStringLiteral("<p><img src=\"%1\" width=\"100\" height=\"50\">").arg(DataUrl("PNG", "image/png", 800));
  for (int i = 0; i < 12; ++i) html += QStringLiteral("<img src=\"%1#%2\">").arg(big).arg(i);
  html += QStringLiteral("</p>");
  BodyDocument doc;
  doc.SetBody(html.toStdString());
  doc.size();
  EXPECT_LE(doc.picture_pixels(), kMaxDocumentPixels);
  const QStringList names = PictureNames(doc);
  ASSERT_EQ(names.size(), 13);
  const qint64 per_picture = qint64(kMaxPictureSide) * kMaxPictureSide;
  EXPECT_EQ(names.count(kBroken), 12 - static_cast<int>((kMaxDocumentPixels - 100 * 50) / per_picture));
  for (const QString& name : names) {
    if (name == kBroken) continue;
    const QImage image = doc.resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
    EXPECT_LE(std::max(image.width(), image.height()), kMaxPictureSide);
  }
  // The small one shown at 100 x 50 is decoded at that size, not at 800 x 800.
  const QImage small = doc.resource(QTextDocument::ImageResource, QUrl(names.front())).value<QImage>();
  EXPECT_EQ(small.size(), QSize(100, 50));
}

}  // namespace
}  // namespace tavrel::client::windows
