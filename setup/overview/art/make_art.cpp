// Draws the overview show's pictures and sounds into a folder: our own drawings of the system's
// windows, and pictures of the set-up wizard and the server viewer taken from the programs.
// Run once offscreen (QT_QPA_PLATFORM=offscreen overview_art <folder>); the results are kept
// in setup/overview/media.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <functional>
#include <vector>

#include "platform/program_launcher.h"
#include "platform/settings_store.h"
#include "setup/common/service_control.h"
#include "setup/viewer/viewer_window.h"
#include "setup/wizard/setup_wizard.h"
#include "wizard/common/cv_common.h"

namespace {

// Output folder from the command line; Save and Wav write every file into it.
QString g_out;
const QColor kBlue(57, 110, 165);
const QColor kDark(29, 61, 107);
// Magenta background for sprites. The images are RGB32 with no alpha, so this colour marks the
// parts meant to be transparent.
const QColor kKey(255, 0, 255);

// Picks the format from the name: a .jpg name gives JPEG at quality 90 and any other name gives
// BMP. A failed save is not reported.
void Save(const QImage& image, const QString& name) {
  image.save(g_out + u'/' + name, name.endsWith(QStringLiteral(".jpg")) ? "JPG" : "BMP", 90);
}

// Draws a window frame with a 22-px gradient title bar and three caption squares, and returns the
// client area under the bar. For example, r = (8, 8, 224, 154) returns (9, 32, 222, 129). It
// leaves the painter's font at 12 px plain, which later Text, List and Button calls start from.
QRect Window(QPainter& p, QRect r, const QString& title) {
  p.setPen(QColor(40, 40, 40));
  p.setBrush(QColor(240, 240, 240));
  p.drawRect(r.adjusted(0, 0, -1, -1));
  QLinearGradient bar(r.topLeft(), r.topRight());
  bar.setColorAt(0, kDark);
  bar.setColorAt(1, kBlue.lighter(130));
  // The bar spans the inner width, one pixel inside the border on each side.
  p.fillRect(QRect(r.x() + 1, r.y() + 1, r.width() - 2, 22), bar);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(13);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(r.x() + 8, r.y() + 1, r.width() - 60, 22), Qt::AlignVCenter, title);
  // The squares start 20, 38 and 56 px in from the right edge, 18 px apart.
  for (int i = 0; i < 3; ++i) p.fillRect(r.right() - 20 - i * 18, r.y() + 6, 12, 12, QColor(220, 220, 220));
  f.setBold(false);
  f.setPixelSize(12);
  p.setFont(f);
  return QRect(r.x() + 1, r.y() + 24, r.width() - 2, r.height() - 25);
}

// Draws at a baseline y, not at a top edge. It sets the painter's font and pen and leaves them
// set, so each call states the colour, weight and size it wants instead of inheriting them from
// the last call.
void Text(QPainter& p, int x, int y, const QString& text, QColor colour = QColor(30, 30, 30), bool bold = false,
          int px = 12) {
  QFont f = p.font();
  f.setBold(bold);
  f.setPixelSize(px);
  p.setFont(f);
  p.setPen(colour);
  p.drawText(x, y, text);
}

// A button's caption has its own plain font, made smaller until it fits inside the button.
void Button(QPainter& p, QRect r, const QString& text, bool strong = false) {
  p.setPen(QColor(90, 90, 90));
  p.setBrush(strong ? kBlue : QColor(225, 225, 225));
  p.drawRoundedRect(r, 3, 3);
  QFont f = p.font();
  f.setBold(false);
  f.setPixelSize(12);
  while (f.pixelSize() > 8 && QFontMetrics(f).horizontalAdvance(text) > r.width() - 8) f.setPixelSize(f.pixelSize() - 1);
  p.setFont(f);
  p.setPen(strong ? Qt::white : QColor(20, 20, 20));
  p.drawText(r, Qt::AlignCenter, text);
}

// Stands in for lines of text: `count` grey bars 6 px high, one every 14 px. Each bar is a random
// 55 to 94 percent of the width, for example 110 to 188 px in a 200-px box. The bars are not
// clipped to r's height, and their widths differ on every run.
void Lines(QPainter& p, QRect r, int count, QColor colour = QColor(170, 170, 170)) {
  auto& random = *QRandomGenerator::global();
  for (int i = 0; i < count; ++i) {
    const int w = r.width() * (55 + static_cast<int>(random.bounded(40))) / 100;
    p.fillRect(r.x(), r.y() + i * 14, w, 6, colour);
  }
}

// Draws a white list box with rows 20 px apart, each with a blue dot, and always shades the second
// row as if it were selected. `second` fills a column that starts 20 px right of the middle; it
// may be shorter than `rows`, and later rows then get no second column. Rows beyond the box's
// height are still drawn.
void List(QPainter& p, QRect r, const QStringList& rows, const QStringList& second = {}) {
  p.fillRect(r, Qt::white);
  p.setPen(QColor(150, 150, 150));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r);
  for (int i = 0; i < rows.size(); ++i) {
    const int y = r.y() + 4 + i * 20;
    if (i == 1) p.fillRect(r.x() + 1, y - 1, r.width() - 2, 19, QColor(205, 222, 245));
    // Set again for each row because Text leaves its own pen behind, and the dot must be drawn
    // with no outline.
    p.setBrush(kBlue);
    p.setPen(Qt::NoPen);
    p.drawEllipse(r.x() + 6, y + 3, 11, 11);
    Text(p, r.x() + 24, y + 14, rows[i]);
    if (i < second.size()) Text(p, r.x() + r.width() / 2 + 20, y + 14, second[i], QColor(80, 80, 80));
  }
}

// The fill colour is the whole background, since RGB32 keeps no transparency.
QImage Canvas(int w, int h, QColor fill = QColor(250, 250, 250)) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(fill);
  return image;
}

// A picture of a program window, scaled into the show's picture size.
QImage Framed(const QPixmap& shot, int w, int h) {
  // Fits the shot inside a dark margin of at least 8 px, keeping its proportions, and centres it.
  // For example, an 800x600 shot in 450x330 becomes 418x314 drawn at (16, 8).
  QImage image = Canvas(w, h, kDark);
  QPainter p(&image);
  const QPixmap scaled = shot.scaled(w - 16, h - 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  p.drawPixmap((w - scaled.width()) / 2, (h - scaled.height()) / 2, scaled);
  return image;
}

void Alert(QPainter& p, QRect r) {
  // Below 300 px wide, the alert uses a shorter title, heading and button word, and 60-px buttons.
  // The 240-wide intro pictures give a 224-px rect and take this branch; the 450-wide pictures do
  // not.
  const bool narrow = r.width() < 300;
  QRect body = Window(p, r, narrow ? QStringLiteral("Helpdesk") : QStringLiteral("Message from Helpdesk"));
  // The white panel leaves 44 px at the bottom for the button row.
  p.fillRect(body.adjusted(8, 8, -8, -44), Qt::white);
  Text(p, body.x() + 16, body.y() + 28, narrow ? QStringLiteral("Maintenance") : QStringLiteral("Mail server maintenance"),
       QColor(170, 20, 20), true, narrow ? 13 : 15);
  Lines(p, QRect(body.x() + 16, body.y() + 42, body.width() - 40, 60), narrow ? 3 : 4);
  // The two buttons are right-aligned 8 px apart. With w at 60 they start 134 and 66 px left of
  // the body's right edge.
  const int w = narrow ? 60 : 100;
  Button(p, QRect(body.right() - 2 * w - 14, body.bottom() - 32, w, 24), narrow ? QStringLiteral("OK") : QStringLiteral("Acknowledge"), true);
  Button(p, QRect(body.right() - w - 6, body.bottom() - 32, w, 24), QStringLiteral("Reply"));
}

// Draws seven terminals on an ellipse reaching 36 percent of the width and 34 percent of the
// height out from the centre, each joined to the centre by a line. The server is drawn last, so it
// covers the inner ends of the lines.
void Network(QPainter& p, QRect r) {
  p.fillRect(r, QColor(235, 242, 250));
  const QPoint centre = r.center();
  const int n = 7;
  for (int i = 0; i < n; ++i) {
    // The angle steps by 2π/7, starting to the right of the centre and turning clockwise on
    // screen, because y grows downward.
    const double a = 2 * M_PI * i / n;
    const QPoint at(centre.x() + static_cast<int>(std::cos(a) * r.width() * 0.36),
                    centre.y() + static_cast<int>(std::sin(a) * r.height() * 0.34));
    p.setPen(QPen(kBlue, 2));
    p.drawLine(centre, at);
    p.setBrush(Qt::white);
    // Each box is drawn after its line, so it hides the line's outer end.
    p.drawRoundedRect(QRect(at.x() - 16, at.y() - 11, 32, 22), 3, 3);
    p.fillRect(at.x() - 11, at.y() - 6, 22, 12, QColor(120, 170, 220));
  }
  p.setBrush(kDark);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRect(centre.x() - 22, centre.y() - 30, 44, 60), 5, 5);
  for (int i = 0; i < 4; ++i) p.fillRect(centre.x() - 14, centre.y() - 22 + i * 12, 28, 5, QColor(120, 200, 120));
}

void Chat(QPainter& p, QRect r, const QString& room) {
  QRect body = Window(p, r, QStringLiteral("Chat room: ") + room);
  const bool narrow = r.width() < 300;
  // A narrow window uses its whole width for text; a wider one keeps 120 px on the right for the
  // 106-px member list drawn further down.
  QRect text = body.adjusted(6, 6, narrow ? -6 : -120, -36);
  p.fillRect(text, Qt::white);
  const char* lines[][2] = {{"Ann", "The new build is on the share."},
                            {"Tom", "Thanks, installing it now."},
                            {"Lea", "Release notes are attached."},
                            {"Ann", "Meeting at three in room 2."}};
  // The lines share the largest size at which the widest fits the panel, never cut at its edge.
  const int width = text.right() - 4 - (text.x() + 44);
  int px = 12;
  // Tries 12, 11, 10 and 9 px and stops at the first size where every message fits. If none fits,
  // the loop ends with px at 8, which is then used without a check.
  for (QFont f = p.font(); px > 8; --px) {
    f.setBold(false);
    f.setPixelSize(px);
    const QFontMetrics metrics(f);
    if (std::all_of(std::begin(lines), std::end(lines),
                    [&](const auto& l) { return metrics.horizontalAdvance(QString::fromLatin1(l[1])) <= width; }))
      break;
  }
  int y = text.y() + 18;
  for (const auto& l : lines) {
    // A line that would start within 4 px of the panel's bottom is dropped, along with every line
    // after it.
    if (y > text.bottom() - 4) break;
    // Names stay bold at 12 px; only the message text uses the shared size.
    Text(p, text.x() + 6, y, QString::fromLatin1(l[0]) + ":", kBlue, true);
    Text(p, text.x() + 44, y, QString::fromLatin1(l[1]), QColor(30, 30, 30), false, px);
    y += 20;
  }
  if (!narrow)
    List(p, QRect(body.right() - 112, body.y() + 6, 106, body.height() - 42),
         {QStringLiteral("Ann"), QStringLiteral("Lea"), QStringLiteral("Tom"), QStringLiteral("Max")});
  // Empty input box along the bottom, in the 36 px the text panel left free.
  p.fillRect(body.x() + 6, body.bottom() - 28, body.width() - 12, 22, Qt::white);
}

// An 86-px dark side bar holds six yellow icons 40 px apart, each with a label under it. The rest
// is a list in which leading spaces indent members under their groups. Its second column gives a
// status only to the first seven rows, and blank text to the group rows.
void MainWindow(QPainter& p, QRect r) {
  QRect body = Window(p, r, QStringLiteral("Tavrel"));
  p.fillRect(body.x(), body.y(), 86, body.height(), kDark);
  const char* panes[] = {"Inbox", "Sent Items", "Deleted", "Directory", "Shortcuts", "Chat rooms"};
  int y = body.y() + 24;
  for (const char* pane : panes) {
    p.fillRect(body.x() + 30, y - 14, 22, 16, QColor(255, 221, 0));
    Text(p, body.x() + 6, y + 16, QString::fromLatin1(pane), Qt::white, false, 11);
    y += 40;
  }
  List(p, QRect(body.x() + 96, body.y() + 8, body.width() - 104, body.height() - 16),
       {QStringLiteral("Helpdesk"), QStringLiteral("Sales"), QStringLiteral("  Ann Baker"),
        QStringLiteral("  Tom Reed"), QStringLiteral("Development"), QStringLiteral("  Lea Hart"),
        QStringLiteral("  Max Cole"), QStringLiteral("Warehouse"), QStringLiteral("Reception")},
       {QStringLiteral(""), QStringLiteral(""), QStringLiteral("Online"), QStringLiteral("Away"),
        QStringLiteral(""), QStringLiteral("Online"), QStringLiteral("Busy")});
}

// Draws two 20-px fields at 28-px steps, a message area that ends 44 px above the body's bottom,
// and three 80-px buttons 8 px apart below it.
void Composer(QPainter& p, QRect r) {
  QRect body = Window(p, r, QStringLiteral("New message"));
  Text(p, body.x() + 10, body.y() + 22, QStringLiteral("To:"), QColor(30, 30, 30), true);
  p.fillRect(body.x() + 70, body.y() + 8, body.width() - 80, 20, Qt::white);
  Text(p, body.x() + 76, body.y() + 23, QStringLiteral("Sales; Development"));
  Text(p, body.x() + 10, body.y() + 50, QStringLiteral("Subject:"), QColor(30, 30, 30), true);
  p.fillRect(body.x() + 70, body.y() + 36, body.width() - 80, 20, Qt::white);
  Text(p, body.x() + 76, body.y() + 51, QStringLiteral("Fire drill at 11:00"));
  p.fillRect(body.x() + 10, body.y() + 66, body.width() - 20, body.height() - 110, Qt::white);
  Lines(p, QRect(body.x() + 20, body.y() + 78, body.width() - 60, 100), 6);
  Button(p, QRect(body.x() + 10, body.bottom() - 34, 80, 24), QStringLiteral("Send"), true);
  Button(p, QRect(body.x() + 98, body.bottom() - 34, 80, 24), QStringLiteral("Options"));
  Button(p, QRect(body.x() + 186, body.bottom() - 34, 80, 24), QStringLiteral("Buttons"));
}

// Six recipients, each with a receipt state in the second column; the list fills the window less
// an 8-px margin.
void Receipts(QPainter& p, QRect r) {
  QRect body = Window(p, r, QStringLiteral("Receipts: Fire drill at 11:00"));
  List(p, body.adjusted(8, 8, -8, -8),
       {QStringLiteral("Ann Baker"), QStringLiteral("Tom Reed"), QStringLiteral("Lea Hart"),
        QStringLiteral("Max Cole"), QStringLiteral("Eva Stone"), QStringLiteral("Reception")},
       {QStringLiteral("Acknowledged"), QStringLiteral("Agree"), QStringLiteral("Delivered"),
        QStringLiteral("Undelivered"), QStringLiteral("Acknowledged"), QStringLiteral("Expired")});
}

// Plots two made-up curves over a white area with four grid lines at fifths of its height. The
// plot leaves 34 px on the left and 28 px at the bottom, where the caption goes.
void Chart(QPainter& p, QRect r, const QString& title) {
  QRect body = Window(p, r, title);
  QRect plot = body.adjusted(34, 12, -12, -28);
  p.fillRect(plot, Qt::white);
  p.setPen(QColor(200, 200, 200));
  for (int i = 1; i < 5; ++i) p.drawLine(plot.left(), plot.top() + plot.height() * i / 5, plot.right(), plot.top() + plot.height() * i / 5);
  QPainterPath in, out;
  // Samples every 8 px with t = x / 40. At x = 0 the green curve sits at 0.45 and the red at 0.40
  // of the height above the bottom. Green stays between 0.15 and 0.75 of the height, and red
  // between 0.10 and 0.40.
  for (int x = 0; x <= plot.width(); x += 8) {
    const double t = x / 40.0;
    const QPointF a(plot.left() + x, plot.bottom() - plot.height() * (0.45 + 0.3 * std::sin(t) * std::cos(t / 3)));
    const QPointF b(plot.left() + x, plot.bottom() - plot.height() * (0.25 + 0.15 * std::cos(t * 1.3)));
    if (x == 0) { in.moveTo(a); out.moveTo(b); } else { in.lineTo(a); out.lineTo(b); }
  }
  // Antialiasing stays on for the rest of this painter, including the caption drawn below.
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(30, 140, 60), 2));
  p.drawPath(in);
  p.setPen(QPen(QColor(200, 60, 40), 2));
  p.drawPath(out);
  Text(p, plot.left(), body.bottom() - 8, QStringLiteral("Records in / out per second"), QColor(60, 60, 60));
}

// Draws one row per field, 30 px apart, with the label 12 px in and an entry box from 170 px in to
// 16 px short of the right edge. OK and Cancel sit at the bottom right. Rows are not bounded by
// the height; with five fields the last box ends 154 px below the body's top.
void Form(QPainter& p, QRect r, const QString& title, const QStringList& fields) {
  QRect body = Window(p, r, title);
  int y = body.y() + 14;
  for (const QString& field : fields) {
    Text(p, body.x() + 12, y + 14, field, QColor(30, 30, 30));
    p.fillRect(body.x() + 170, y, body.width() - 186, 20, Qt::white);
    p.setPen(QColor(160, 160, 160));
    p.drawRect(body.x() + 170, y, body.width() - 186, 20);
    y += 30;
  }
  Button(p, QRect(body.right() - 180, body.bottom() - 34, 80, 24), QStringLiteral("OK"), true);
  Button(p, QRect(body.right() - 92, body.bottom() - 34, 80, 24), QStringLiteral("Cancel"));
}

// Draws the console frame with an 80-px page list and hands the rest to `content`, inset 8 px
// beyond the list.
void Console(QPainter& p, QRect r, const QString& page, const std::function<void(QPainter&, QRect)>& content) {
  QRect body = Window(p, r, QStringLiteral("Tavrel Console - ") + page);
  p.fillRect(body.x(), body.y(), 80, body.height(), QColor(225, 232, 242));
  const char* pages[] = {"Users", "Groups", "Profiles", "Pipes", "Chat", "Accounts"};
  int y = body.y() + 22;
  for (const char* name : pages) {
    // This is a prefix test, so the page "Chat rooms" highlights the "Chat" entry.
    const bool on = page.startsWith(QString::fromLatin1(name));
    if (on) p.fillRect(body.x() + 2, y - 15, 76, 22, kBlue.lighter(150));
    Text(p, body.x() + 10, y, QString::fromLatin1(name), QColor(20, 20, 20), on);
    y += 34;
  }
  content(p, body.adjusted(88, 8, -8, -8));
}

// Makes a w by h image in `fill`, lets `draw` paint into the rect 8 px inside the edges, turns on
// text antialiasing, and saves the image under `name`.
void Picture(const QString& name, int w, int h, const std::function<void(QPainter&, QRect)>& draw,
             QColor fill = kDark) {
  QImage image = Canvas(w, h, fill);
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  draw(p, QRect(8, 8, w - 16, h - 16));
  p.end();
  Save(image, name);
}

// Works like Picture but with no inset and with the key colour as background, so anything left
// undrawn counts as transparent.
void Sprite(const QString& name, int w, int h, const std::function<void(QPainter&)>& draw) {
  QImage image = Canvas(w, h, kKey);
  QPainter p(&image);
  draw(p);
  p.end();
  // The bottom-left pixel holds the key colour even if the drawing covered it.
  image.setPixelColor(0, h - 1, kKey);
  Save(image, name);
}

// Writes a mono, 16-bit PCM WAV at 22050 Hz, sampled from `wave(t)` with t in seconds. Each sample
// is clamped to ±1 and scaled by 30000. For example, 0.35 s gives 7717 samples, 15434 data bytes
// and a RIFF size of 15470.
void Wav(const QString& name, double seconds, const std::function<double(double)>& wave) {
  constexpr int kRate = 22050;
  const int n = static_cast<int>(seconds * kRate);
  QByteArray data;
  for (int i = 0; i < n; ++i) {
    const double v = std::clamp(wave(static_cast<double>(i) / kRate), -1.0, 1.0);
    const auto s = static_cast<qint16>(v * 30000);
    // Low byte first, because WAV samples are little-endian.
    data.append(static_cast<char>(s & 0xFF));
    data.append(static_cast<char>((s >> 8) & 0xFF));
  }
  auto u32 = [](QByteArray& b, quint32 v) { for (int i = 0; i < 4; ++i) b.append(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  auto u16 = [](QByteArray& b, quint16 v) { b.append(static_cast<char>(v & 0xFF)); b.append(static_cast<char>(v >> 8)); };
  QByteArray file("RIFF");
  // RIFF size counts the 36 header bytes after this field plus the sample data.
  u32(file, 36 + static_cast<quint32>(data.size()));
  file += "WAVEfmt ";
  // The fmt chunk holds 16 bytes: format 1 (PCM), 1 channel, the sample rate, the byte rate (rate
  // × 2), a block align of 2 and 16 bits per sample.
  u32(file, 16); u16(file, 1); u16(file, 1); u32(file, kRate); u32(file, kRate * 2); u16(file, 2); u16(file, 16);
  file += "data";
  u32(file, static_cast<quint32>(data.size()));
  file += data;
  QFile out(g_out + u'/' + name);
  // A file that can't be opened is skipped without any message.
  if (out.open(QIODevice::WriteOnly)) out.write(file);
}

// Reports the service control as available, while every install, start, running check and
// kernel-settings call here returns false and does nothing.
class StillServices final : public tavrel::setup::ServiceControl {
 public:
  bool Available() override { return true; }
  bool Install(const std::string&, const std::string&) override { return false; }
  bool Start(const std::string&) override { return false; }
  bool IsRunning(const std::string&) override { return false; }
  bool WriteKernelSettings(const std::string&, const std::string&) override { return false; }
  bool ApplyKernelSettings(const std::string&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // With no folder argument, the program ends with code 2 before drawing anything.
  if (argc < 2) return 2;
  g_out = QString::fromLocal8Bit(argv[1]);
  // Creates the output folder along with any missing parent folders.
  QDir().mkpath(g_out);

  // Pictures taken from our own programs.
  tavrel::setup::TFMain viewer(QDir::tempPath().toStdString() + "/overview-art-sv.log");
  viewer.resize(560, 330);
  viewer.setWindowTitle(QStringLiteral("Tavrel Server Viewer"));
  for (const char* line : {"Tavrel Server 3.5.0.1 started", "Tables opened: 9", "Client port 35000 listening",
                           "Console port 35001 listening", "Pipe port 35002 listening",
                           "Logon: Ann Baker (192.168.1.20)", "Logon: Tom Reed (192.168.1.31)",
                           "Message 4711 stored for 12 recipients", "Chat room \"Sales\" created by Ann Baker",
                           "Pipe to branch office connected", "Logoff: Tom Reed"})
    viewer.cInServerMsg(line);
  viewer.show();
  // Processes pending events so the shown window is laid out before grab renders it.
  QApplication::processEvents();
  const QPixmap viewer_shot = viewer.grab();
  viewer.hide();

  // The wizard's settings and common files go under the temp folder, not under the user's own
  // folders.
  StillServices services;
  tavrel::platform::PosixProgramLauncher launcher;
  tavrel::platform::SettingsStore settings(QDir::tempPath().toStdString() + "/overview-art-settings");
  tavrel::wizard::cvInitialize(QDir::tempPath().toStdString() + "/", "overview-art");
  // The lambda answers false for every string it is given.
  tavrel::setup::TfrmMain wizard({services, launcher, settings, [](const QString&) { return false; }, nullptr});
  wizard.Initialize();
  wizard.ShowSelect();
  wizard.show();
  QApplication::processEvents();
  const QPixmap wizard_shot = wizard.grab();
  wizard.hide();

  // Intro pictures are 240x170, so Alert and Chat take their narrow forms.
  Picture(QStringLiteral("IIntro1.jpg"), 240, 170, [](QPainter& p, QRect r) { Alert(p, r); });
  Picture(QStringLiteral("IIntro2.jpg"), 240, 170, [](QPainter& p, QRect r) { Network(p, r); });
  Picture(QStringLiteral("IIntro3.jpg"), 240, 170, [](QPainter& p, QRect r) { Chat(p, r, QStringLiteral("Sales")); });
  Picture(QStringLiteral("IClient1.jpg"), 400, 300, [](QPainter& p, QRect r) { MainWindow(p, r); });
  Picture(QStringLiteral("IClient2.jpg"), 400, 300, [](QPainter& p, QRect r) { Composer(p, r); });
  Picture(QStringLiteral("IClient3.jpg"), 400, 300, [](QPainter& p, QRect r) { Receipts(p, r); });

  // Shared size of the feature and management pictures.
  const int W = 450, H = 330;
  Picture(QStringLiteral("IFeatures1.jpg"), W, H, [](QPainter& p, QRect r) { Alert(p, r); });
  Picture(QStringLiteral("IFeatures2.jpg"), W, H, [](QPainter& p, QRect r) { Receipts(p, r); });
  Picture(QStringLiteral("IFeatures3.jpg"), W, H, [](QPainter& p, QRect r) {
    Form(p, r, QStringLiteral("Message properties"),
         {QStringLiteral("Priority"), QStringLiteral("Expires after (minutes)"), QStringLiteral("Sound"),
          QStringLiteral("Placement"), QStringLiteral("Screen saver")});
  });
  Picture(QStringLiteral("IFeatures4.jpg"), W, H, [](QPainter& p, QRect r) { MainWindow(p, r); });
  Picture(QStringLiteral("IFeatures5.jpg"), W, H, [](QPainter& p, QRect r) { Chat(p, r, QStringLiteral("Development")); });
  Picture(QStringLiteral("IFeatures6.jpg"), W, H, [](QPainter& p, QRect r) {
    QRect body = Window(p, r, QStringLiteral("Recipients"));
    List(p, body.adjusted(8, 8, -8, -8),
         {QStringLiteral("Everyone"), QStringLiteral("Sales"), QStringLiteral("Development"),
          QStringLiteral("Warehouse"), QStringLiteral("Branch office"), QStringLiteral("Reception"),
          QStringLiteral("Management")});
  });
  Picture(QStringLiteral("IFeatures7.jpg"), W, H, [](QPainter& p, QRect r) {
    QRect body = Window(p, r, QStringLiteral("Remote control: Ann Baker"));
    p.fillRect(body.adjusted(6, 6, -6, -6), QColor(0, 90, 130));
    // The alert is inset 60 px on each side, which leaves it 312 px wide, so it keeps its wide
    // form.
    Alert(p, QRect(body.x() + 60, body.y() + 40, body.width() - 120, body.height() - 90));
  });
  Picture(QStringLiteral("IFeatures8.jpg"), W, H, [](QPainter& p, QRect r) {
    QRect body = Window(p, r, QStringLiteral("Remote administration"));
    List(p, body.adjusted(8, 8, -8, -44),
         {QStringLiteral("editor"), QStringLiteral("mail"), QStringLiteral("browser"), QStringLiteral("terminal"),
          QStringLiteral("backup")},
         {QStringLiteral("Ann Baker"), QStringLiteral("Ann Baker"), QStringLiteral("Tom Reed"),
          QStringLiteral("Lea Hart"), QStringLiteral("Max Cole")});
    Button(p, QRect(body.x() + 8, body.bottom() - 32, 80, 24), QStringLiteral("Run"), true);
    Button(p, QRect(body.x() + 96, body.bottom() - 32, 80, 24), QStringLiteral("Close task"));
    Button(p, QRect(body.x() + 184, body.bottom() - 32, 80, 24), QStringLiteral("Restart"));
  });
  Picture(QStringLiteral("IFeatures9.jpg"), W, H, [](QPainter& p, QRect r) {
    Form(p, r, QStringLiteral("E-mail gateway"),
         {QStringLiteral("Mail server"), QStringLiteral("Port"), QStringLiteral("Sender address"),
          QStringLiteral("Account"), QStringLiteral("Send every (minutes)")});
  });

  // Draws over the whole image at (0, 0) and ignores the inset rect, since Framed already leaves
  // its own margin.
  Picture(QStringLiteral("IManage1.jpg"), W, H, [&](QPainter& p, QRect) { p.drawImage(0, 0, Framed(wizard_shot, W, H)); });
  Picture(QStringLiteral("IManage2.jpg"), W, H, [&](QPainter& p, QRect) { p.drawImage(0, 0, Framed(viewer_shot, W, H)); });
  Picture(QStringLiteral("IManage3.jpg"), W, H, [](QPainter& p, QRect r) {
    Console(p, r, QStringLiteral("Groups"), [](QPainter& q, QRect b) {
      List(q, b, {QStringLiteral("Everyone"), QStringLiteral("  Sales"), QStringLiteral("  Development"),
                  QStringLiteral("    Tools"), QStringLiteral("  Warehouse"), QStringLiteral("Branch office")});
    });
  });
  Picture(QStringLiteral("IManage4.jpg"), W, H, [](QPainter& p, QRect r) {
    Console(p, r, QStringLiteral("Profiles"), [](QPainter& q, QRect b) {
      List(q, b, {QStringLiteral("Standard users"), QStringLiteral("  G=Sales"), QStringLiteral("  G=Warehouse"),
                  QStringLiteral("Administrators"), QStringLiteral("  U=Ann Baker")});
    });
  });
  Picture(QStringLiteral("IManage5.jpg"), W, H, [](QPainter& p, QRect r) {
    Console(p, r, QStringLiteral("Pipes"), [](QPainter& q, QRect b) {
      List(q, b, {QStringLiteral("Branch office"), QStringLiteral("Head office"), QStringLiteral("Warehouse site")},
           {QStringLiteral("Connected"), QStringLiteral("Connected"), QStringLiteral("Waiting")});
    });
  });
  Picture(QStringLiteral("IManage6.jpg"), W, H, [](QPainter& p, QRect r) {
    Console(p, r, QStringLiteral("Chat rooms"), [](QPainter& q, QRect b) {
      List(q, b, {QStringLiteral("Sales"), QStringLiteral("Development"), QStringLiteral("Helpdesk")},
           {QStringLiteral("Moderator: Ann"), QStringLiteral("Moderator: Lea"), QStringLiteral("Open")});
    });
  });
  Picture(QStringLiteral("IManage7.jpg"), W, H, [](QPainter& p, QRect r) {
    Console(p, r, QStringLiteral("Accounts"), [](QPainter& q, QRect b) {
      List(q, b, {QStringLiteral("admin"), QStringLiteral("operator"), QStringLiteral("branch-pipe")},
           {QStringLiteral("Console"), QStringLiteral("Console"), QStringLiteral("Pipe")});
    });
  });
  Picture(QStringLiteral("IManage8.jpg"), W, H, [](QPainter& p, QRect r) {
    Form(p, r, QStringLiteral("Server settings"),
         {QStringLiteral("Client port"), QStringLiteral("Console port"), QStringLiteral("Pipe port"),
          QStringLiteral("Keep messages (days)"), QStringLiteral("Log to file")});
  });
  Picture(QStringLiteral("IManage9.jpg"), W, H, [](QPainter& p, QRect r) { Chart(p, r, QStringLiteral("Pipe traffic")); });

  Picture(QStringLiteral("ISupport1.jpg"), 370, 300, [](QPainter& p, QRect r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(r, QColor(235, 242, 250));
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QPoint(r.center().x(), r.y() + 100), 52, 52);
    p.drawRoundedRect(QRect(r.center().x() - 90, r.y() + 165, 180, 110), 40, 40);
    p.setPen(QPen(kDark, 9));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRect(r.center().x() - 66, r.y() + 36, 132, 132), 10 * 16, 160 * 16);
    p.setBrush(kDark);
    p.drawRoundedRect(QRect(r.center().x() - 74, r.y() + 92, 18, 34), 6, 6);
    p.drawRoundedRect(QRect(r.center().x() + 56, r.y() + 92, 18, 34), 6, 6);
    Text(p, r.x() + 12, r.bottom() - 8, QStringLiteral("Corvane support"), kDark, true, 16);
  });

  // Pictures on the show's own blue, and sprites on the transparent key colour.
  QImage check = Canvas(20, 20, kBlue);
  {
    QPainter p(&check);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 221, 0), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Yellow check mark with round caps and joins, inside the 20-px square.
    p.drawPolyline(QPolygonF({QPointF(3, 10), QPointF(8, 15), QPointF(17, 4)}));
  }
  Save(check, QStringLiteral("ICheck.bmp"));
  // Arrow pointer outlined in black and filled white on the key colour.
  Sprite(QStringLiteral("IMouse.bmp"), 22, 30, [](QPainter& p) {
    const QPolygon arrow({QPoint(1, 1), QPoint(1, 24), QPoint(7, 18), QPoint(11, 27), QPoint(15, 25),
                          QPoint(11, 17), QPoint(19, 17)});
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::white);
    p.drawPolygon(arrow);
  });
  Sprite(QStringLiteral("IHighlite1.bmp"), 210, 70, [](QPainter& p) {
    p.setPen(QPen(QColor(230, 30, 30), 4));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRect(3, 3, 203, 63), 12, 12);
  });
  Sprite(QStringLiteral("IManage2.bmp"), 140, 30, [](QPainter& p) {
    p.setPen(QColor(60, 60, 60));
    p.setBrush(QColor(205, 222, 245));
    p.drawRoundedRect(QRect(1, 1, 137, 27), 6, 6);
    p.setBrush(kBlue);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRect(8, 7, 14, 14));
    Text(p, 30, 19, QStringLiteral("Max Cole"), QColor(20, 20, 20), true);
  });

  // Each tick is a sine at `freq` Hz whose amplitude falls by a factor of e every `length`
  // seconds. For click1, 0.04 / 0.008 = 5, so the tick has fallen to e^-5, about 1/148 of its
  // start, by the end.
  auto tick = [](double freq, double length) {
    return [freq, length](double t) { return std::sin(2 * M_PI * freq * t) * std::exp(-t / length); };
  };
  Wav(QStringLiteral("click1.wav"), 0.04, tick(1800, 0.008));
  Wav(QStringLiteral("click2.wav"), 0.03, tick(1200, 0.006));
  // Two ticks 0.06 s apart; the second is the first shifted in time and added on.
  Wav(QStringLiteral("click5.wav"), 0.12, [t1 = tick(900, 0.01)](double t) { return t1(t) + (t > 0.06 ? t1(t - 0.06) : 0); });
  // Random noise under a half-sine envelope: silent at the start and end of its 0.35 s and loudest
  // in the middle. It differs on each run.
  Wav(QStringLiteral("swish1.wav"), 0.35, [](double t) {
    const double noise = QRandomGenerator::global()->generateDouble() * 2 - 1;
    return noise * 0.5 * std::sin(M_PI * t / 0.35);
  });
  // Reaches here even if some files failed to save or open, since neither Save nor Wav reports
  // failure.
  return 0;
}
