/*
 * Runs the viewer's main window: a TCP socket carries bytes to and from a ViewerLink, which
 * decodes the host's stream into a picture and calls back into the window through the Events set
 * up in the constructor. Outgoing records go through cOutStream or the link's own requests, and
 * leave only through Flush, which drops them while the socket is not connected. PaintBox draws the
 * link's picture with overlays of the host's cursor, a focus outline and a debug trace rectangle,
 * read straight from the window's fields. Mouse input comes from PaintBox, and keys and the wheel
 * come through an application-wide event filter; each becomes a record only while the link is
 * viewing. The picture box is made on the first Connect click, and the parameter, repaint, cursor
 * and focus handlers rely on it.
 */
#include "remote/program/viewer_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/qt_text.h"
#include "platform/screen_reader_names.h"
#include "platform/settings_store.h"
#include "platform/window_place.h"
#include "protocol/log_writer.h"
#include "remote/link_messages.h"
#include "remote/program/debug_window.h"
#include "ui_about_dialog.h"
#include "ui_viewer_window.h"
#include "remote/program/key_codes.h"
#include "remote/program/viewer_cursors.h"

// The program's pictures live in the library: registered before the first window.
void TavrelRemInitResources() { Q_INIT_RESOURCE(tavrelrem); }

namespace tavrel::remote {
namespace {

// Key under which the two toolbar toggles are stored for this user.
constexpr char kSettingsKey[] = "Software\\Corvane\\TavrelRem\\Settings1";
// Fixed toolbar height, also counted in the largest window cClientNormal allows.
constexpr int kToolbarHeight = 26;
// What the socket may hold unread: past it, reading stops and the host's sends wait in TCP.
constexpr qint64 kReadBufferLimit = 1 << 20;
// A host's message is a line or two; a longer one is cut where a notice can still show it.
constexpr std::size_t kNoticeTextLimit = 4096;

}  // namespace

PaintBox::PaintBox(ViewerWindow& window, QWidget* parent) : QWidget(parent), window_(window) {
  setObjectName("TImagePal");
  setAccessibleName("Remote screen");
  // paintEvent covers every pixel it is asked for, so Qt skips clearing the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Moves without a button held also reach IClientMouseMove.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

void PaintBox::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // The image wraps the link's pixel buffer and is used only within this call.
  const QImage image = window_.PictureImage();
  // With no picture yet, or after a disconnect, the box shows white.
  if (image.isNull() || window_.disconnected_white_) {
    p.fillRect(event->rect(), Qt::white);
    return;
  }
  if (window_.BStretch_->isChecked()) {
    // Scaled over the whole box; the host's cursor overlay is not drawn in this mode.
    p.drawImage(rect(), image);
  } else {
    // Only the dirty part is drawn; area beyond the host's screen gets the window's background
    // colour.
    const QRect r = event->rect().intersected(image.rect());
    p.drawImage(r.topLeft(), image, r);
    const QRect outside = QRegion(event->rect()).subtracted(QRegion(image.rect())).boundingRect();
    if (!outside.isEmpty()) p.fillRect(outside, palette().window());
    // The host's cursor where it last was, its hot spot on the point.
    if (window_.cursor_drawn_.isValid())
      p.drawImage(window_.cursor_drawn_.topLeft(), CursorPictureFor(window_.cursor_index_).image);
  }
  if (window_.trace_rect_.isValid()) {
    // The 3-pixel pen inset by 1 keeps the outline inside the rectangle's edges.
    p.setPen(QPen(window_.trace_colour_, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRect(window_.trace_rect_.adjusted(1, 1, -1, -1));
  }
  if (window_.focus_drawn_) {
    // This raster op inverts whatever lies under the outline, so it shows on any colour.
    p.setCompositionMode(QPainter::RasterOp_NotDestination);
    QPen pen(Qt::gray, 3);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(window_.focus_rect_.adjusted(1, 1, -1, -1));
  }
}

void PaintBox::mousePressEvent(QMouseEvent* event) { window_.IClientMouse(event, true, false); }
void PaintBox::mouseReleaseEvent(QMouseEvent* event) { window_.IClientMouse(event, false, false); }
// A double click counts as a press carrying the double-click flag.
void PaintBox::mouseDoubleClickEvent(QMouseEvent* event) { window_.IClientMouse(event, true, true); }
void PaintBox::mouseMoveEvent(QMouseEvent* event) { window_.IClientMouseMove(event); }

// The link identifies this viewer with the password, machine and name switches, the computer name
// standing in for an empty name. Each event callback forwards to a handler below, and the close
// event defers the close to the event loop, out of the link callback that is running inside
// cTCPDataIn.
ViewerWindow::ViewerWindow(Config config, QWidget* parent)
    : QMainWindow(parent),
      config_(std::move(config)),
      link_({config_.switches->password, config_.switches->machine,
             config_.switches->name.empty() ? config_.computer_name : config_.switches->name},
            ViewerLink::Events{
                .repaint = [this](const Rect& a) { cInViewerRepaint(a); },
                .parameters = [this] { cInViewerParameters(); },
                .cursor_style = [this](std::int32_t i) { cInViewerCursorStyle(i); },
                .cursor_pos = [this](std::int32_t x, std::int32_t y, std::int32_t i) { cInViewerCursorPos(x, y, i); },
                .focus_rect = [this](const Rect& r, bool exit) { cInViewerFocusRect(r, exit); },
                .clipboard = [this](const Bytes& t) { cInViewerClipboardCopy(t); },
                .message = [this](const Bytes& t) { cInViewerMessage(t); },
                .close = [this] { QTimer::singleShot(0, this, &QWidget::close); },
                .update = [this](const CheckedUpdate&) {
                  // The outline goes before the next block is decoded.
                  if (focus_erase_pending_ && focus_drawn_) {
                    focus_drawn_ = false;
                    TImagePal_->update(focus_rect_);
                  }
                  // Cleared even when nothing was drawn, so a stale exit cannot erase a later
                  // outline.
                  focus_erase_pending_ = false;
                },
                .trace = [this](const Rect& r, std::int32_t m) { cInViewerRect(r, m); },
            }) {
  // Registered before setupUi, whose icons come from these resources.
  TavrelRemInitResources();
  ui_ = std::make_unique<Ui::TFClient>();
  ui_->setupUi(this);
  // On a small screen the window opens no larger than the screen with room for its frame, so
  // that its status line shows.
  resize(size().boundedTo(platform::ScreenRoom(*this, size())));
  // Closing frees the window, and with it children such as the notice and About boxes.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(config_.switches->caption));
  // The desktop theme's icon if it has one, else the bundled picture.
  setWindowIcon(QIcon::fromTheme("tavrelrem", QIcon(":/tavrelrem/tavrelrem.svg")));
  SClient_ = ui_->SClient;
  SStatusMsg_ = new QLabel(this);
  SStatusMsg_->setObjectName("SStatusMsg");
  ui_->cStatus->addWidget(SStatusMsg_, 1);

  BuildToolbar();

  // Fires every 5 ms while the pointer stays near an edge; see IClientMouseMove.
  TAutoScroll_.setInterval(5);
  connect(&TAutoScroll_, &QTimer::timeout, this, &ViewerWindow::TAutoScrollTimer);
  connect(&cTCP_, &QTcpSocket::connected, this, &ViewerWindow::cTCPConnected);
  connect(&cTCP_, &QTcpSocket::disconnected, this, &ViewerWindow::cTCPDisconnected);
  connect(&cTCP_, &QTcpSocket::errorOccurred, this, &ViewerWindow::cTCPError);
  connect(&cTCP_, &QTcpSocket::readyRead, this, &ViewerWindow::cTCPDataIn);

  const platform::SettingsStore settings = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  // The stored toggles override the check BuildToolbar set: stretch defaults to off, auto scroll
  // to on.
  BStretch_->setChecked(settings.ReadBool(kSettingsKey, "BStretch.Down").value_or(false));
  BAutoScroll_->setChecked(settings.ReadBool(kSettingsKey, "BAutoScroll.Down").value_or(true));
  // Every widget's key and wheel events pass eventFilter first, whichever child has focus; the
  // destructor removes the filter.
  qApp->installEventFilter(this);
}

ViewerWindow::~ViewerWindow() { qApp->removeEventFilter(this); }

void ViewerWindow::Log(std::string_view message, std::string_view routine) {
  if (config_.log) config_.log(ExceptionText(message, routine));
}

void ViewerWindow::BuildToolbar() {
  const RemSwitches& s = *config_.switches;
  QToolBar* bar = ui_->Bar1;
  bar->setFixedHeight(kToolbarHeight);
  QFont f = bar->font();
  f.setPointSize(8);
  bar->setFont(f);
  BConnect_ = ui_->BConnect;
  BRefresh_ = ui_->BRefresh;
  BStretch_ = ui_->BStretch;
  BAutoScroll_ = ui_->BAutoScroll;
  BControls_ = ui_->BControls;
  BCopy_ = ui_->BCopy;
  BPaste_ = ui_->BPaste;
  BPixel2_ = ui_->BPixel2;
  BPixel4_ = ui_->BPixel4;
  BRLE_ = ui_->BRLE;
  BCtrlAltDel_ = ui_->BCtrlAltDel;
  BAbout_ = ui_->BAbout;
  // The texts a client may replace by switches.
  BConnect_->setText(Q(ClientText(s, 1)));
  BRefresh_->setText(Q(ClientText(s, 3)));
  BStretch_->setText(Q(ClientText(s, 4)));
  BAutoScroll_->setText(Q(ClientText(s, 5)));
  BControls_->setText(Q(ClientText(s, 7)));
  BControls_->setToolTip(Q(ClientText(s, 7)));
  // App sharing hides the input lock button.
  BControls_->setVisible(!s.appshare);
  BCopy_->setToolTip(Q(ClientText(s, 14)));
  BPaste_->setToolTip(Q(ClientText(s, 15)));
  BPixel2_->setText(Q(ClientText(s, 9)));
  BPixel4_->setText(Q(ClientText(s, 10)));
  BRLE_->setText(Q(ClientText(s, 11)));
  BCtrlAltDel_->setText(Q(ClientText(s, 12)));
  BAutoScroll_->setChecked(true);
  // The address box sits right after Connect, in a group of its own.
  ERemote_ = new QLineEdit(bar);
  ERemote_->setObjectName("ERemote");
  ERemote_->setFixedWidth(100);
  // "/CONNECT" without an address (the menu entry) leaves the box for the user to fill.
  ERemote_->setText(!s.connect.empty() ? Q(s.connect) : s.connect_given ? QString() : QStringLiteral("0.0.0.0"));
  ERemote_->setToolTip(Q(ClientText(s, 2)));
  ERemote_->setAccessibleName(Q(ClientText(s, 2)));
  // value() gives null when Connect is the last action, and the box is then appended at the end.
  QAction* after_connect = bar->actions().value(bar->actions().indexOf(BConnect_) + 1);
  QAction* edit = bar->insertWidget(after_connect, ERemote_);
  // The separator goes before the box, between it and Connect.
  bar->insertSeparator(edit);
  auto* group = new QActionGroup(this);
  group->setExclusive(true);
  // Exclusive, so one encoding is checked at a time, the 4-byte one to begin with.
  for (QAction* a : {BPixel2_, BPixel4_, BRLE_}) group->addAction(a);
  BPixel4_->setChecked(true);
  for (QAction* a : bar->actions())
    if (QWidget* w = bar->widgetForAction(a)) {
      if (!a->objectName().isEmpty()) w->setObjectName(a->objectName() + "Button");
      // Toolbar buttons never take focus, so keystrokes stay with the picture and reach the host.
      w->setFocusPolicy(Qt::NoFocus);
      if (auto* b = qobject_cast<QToolButton*>(w)) {
        // Pictures with captions where the window has them, pictures alone for the clipboard.
        if (a == BCopy_ || a == BPaste_) {
          b->setToolButtonStyle(Qt::ToolButtonIconOnly);
          b->setAccessibleName(a->toolTip());
        } else if (a == BConnect_ || a == BAbout_ || a == BControls_) b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        else b->setToolButtonStyle(Qt::ToolButtonTextOnly);
      }
    }
  NameUnnamedParts(*bar);

  connect(BConnect_, &QAction::triggered, this, &ViewerWindow::BConnectClick);
  connect(BRefresh_, &QAction::triggered, this, [this] { cOutStream(TaggedRecord::WithMessage(kRefresh)); });
  connect(BStretch_, &QAction::triggered, this, &ViewerWindow::BStretchClick);
  connect(BAutoScroll_, &QAction::triggered, this, &ViewerWindow::SaveSettings);
  connect(BControls_, &QAction::triggered, this, &ViewerWindow::BControlsClick);
  connect(BCopy_, &QAction::triggered, this, [this] {
    // The request is queued in the link and sent at once by Flush.
    if (!connected()) return;
    link_.RequestClipboard();
    Flush();
  });
  connect(BPaste_, &QAction::triggered, this, &ViewerWindow::BPasteClick);
  for (QAction* a : {BPixel2_, BPixel4_, BRLE_}) connect(a, &QAction::triggered, this, &ViewerWindow::cSetEncoding);
  connect(BCtrlAltDel_, &QAction::triggered, this, [this] { cOutStream(TaggedRecord::WithMessage(kCtrlAltDel)); });
  connect(BAbout_, &QAction::triggered, this, &ViewerWindow::BAboutClick);
}

QString ViewerWindow::statusText() const { return SStatusMsg_->text(); }

bool ViewerWindow::connected() const { return cTCP_.state() == QAbstractSocket::ConnectedState; }

void ViewerWindow::StatusMessage(const QString& text) { SStatusMsg_->setText(text); }

void ViewerWindow::SaveSettings() {
  platform::SettingsStore settings = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  settings.WriteBool(kSettingsKey, "BStretch.Down", BStretch_->isChecked());
  settings.WriteBool(kSettingsKey, "BAutoScroll.Down", BAutoScroll_->isChecked());
}

void ViewerWindow::BConnectClick() {
  if (!TImagePal_) {
    // Made on the first click, with no size until the host's parameters arrive; later handlers
    // assume it exists.
    TImagePal_ = new PaintBox(*this, nullptr);
    SClient_->setWidget(TImagePal_);
    TImagePal_->resize(0, 0);
  }
  // While connecting or connected, the button disconnects instead.
  if (cTCP_.state() != QAbstractSocket::UnconnectedState) {
    link_.Reset();
    cTCP_.disconnectFromHost();
    return;
  }
  const RemSwitches& s = *config_.switches;
  const QString text = ERemote_->text().trimmed();
  const int colon = text.indexOf(':');
  const QString host = colon < 0 ? text : text.left(colon);
  bool ok = false;
  int port = colon < 0 ? 0 : text.mid(colon + 1).toInt(&ok);
  if (!ok || port <= 0 || port > 65535) port = s.baseport;
  cTCP_.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
  cTCP_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Caps what Qt buffers unread; see kReadBufferLimit.
  cTCP_.setReadBufferSize(kReadBufferLimit);
  const QHostAddress local = s.localhost.empty() ? QHostAddress(QHostAddress::Any) : QHostAddress(Q(s.localhost));
  // The link starts from fresh state for the new connection.
  link_.Reset();
  disconnected_white_ = false;
  if (s.tcp_baseport != 0) {
    // A fixed local port from the base port + 2 upwards, past the ones in use.
    bool bound = false;
    // Tries at most 1000 ports: base port 30010 tries 30012 to 31011. Any error other than the
    // port being taken ends the search.
    for (int p = s.baseport + 2; p <= 65535 && p < s.baseport + 2 + 1000; ++p) {
      if (cTCP_.bind(local, static_cast<quint16>(p))) {
        bound = true;
        break;
      }
      if (cTCP_.error() != QAbstractSocket::AddressInUseError) break;
    }
    if (!bound) {
      Log(cTCP_.errorString().toStdString(), "TFClient.BConnectClick");
      // Reported through the same handler as a failed connect, which shows the notice.
      cTCPError();
      return;
    }
  } else if (!s.localhost.empty()) {
    // A local address without a fixed port: the system picks the port.
    cTCP_.bind(local, 0);
  }
  cTCP_.connectToHost(host, static_cast<quint16>(port));
}

void ViewerWindow::cTCPConnected() {
  StatusMessage(QString());
  // Sends whatever the link queued before the socket was up.
  Flush();
}

void ViewerWindow::cTCPError() {
  // A drop after connecting is cTCPDisconnected's to report.
  if (cTCP_.state() == QAbstractSocket::ConnectedState || cTCP_.error() == QAbstractSocket::RemoteHostClosedError) return;
  if (link_.approved() || link_.viewing()) return;  // a drop after a good connect: cTCPDisconnected
  cTCP_.abort();
  // Over the window, without waiting in the socket's handler.
  auto* box = new QMessageBox(QMessageBox::Information, windowTitle(),
                              "Tavrel Remote Control could not connect to the remote computer.", QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(QStringLiteral("DConnectFailed"));
  // open() returns at once, unlike exec(), so the socket's handler is not held inside a nested
  // event loop.
  box->open();
}

void ViewerWindow::cTCPDisconnected() {
  // paintEvent shows white until the next parameters arrive.
  disconnected_white_ = true;
  // Empties the held-key map, so a new session starts with no key marked down.
  ReleaseHeldKeys();
  if (TImagePal_) TImagePal_->update();
  // A host that closes on the viewer's identity has refused it (a wrong or used token).
  StatusMessage(link_.awaiting_approval() ? "The remote computer refused the connection."
                                          : "The computer has disconnected.");
}

void ViewerWindow::cTCPDataIn() {
  // Everything the bounded buffer holds now; the host's further sends wait until it is read.
  while (cTCP_.bytesAvailable() > 0) {
    // Reads at most the buffer limit at a time; when Feed refuses the bytes, the connection is
    // cut.
    const QByteArray data = cTCP_.read(kReadBufferLimit);
    if (!link_.Feed(ByteView(data.constData(), static_cast<std::size_t>(data.size())))) {
      cTCP_.abort();
      return;
    }
  }
  // Replies the link queued while decoding go out together.
  Flush();
}

void ViewerWindow::Flush() {
  if (cTCP_.state() != QAbstractSocket::ConnectedState) {
    // Queued bytes are discarded so they cannot go out on a later connection.
    link_.TakeOutgoing();  // nothing goes while the connection is closed
    return;
  }
  const Bytes out = link_.TakeOutgoing();
  if (!out.empty()) cTCP_.write(out.data(), static_cast<qint64>(out.size()));
}

void ViewerWindow::cOutStream(const TaggedRecord& record) {
  if (cTCP_.state() != QAbstractSocket::ConnectedState) return;
  link_.Send(record);
  Flush();
}

QImage ViewerWindow::PictureImage() const {
  const Picture& pic = link_.picture();
  // Zero size or no pixels gives a null image, which paintEvent paints white.
  if (pic.width <= 0 || pic.height <= 0 || pic.pixels.empty()) return {};
  // The QImage wraps the link's buffer without copying, so it must not outlive the picture's
  // current pixels.
  const auto* bits = reinterpret_cast<const uchar*>(pic.pixels.data());
  const auto stride = static_cast<qsizetype>(pic.stride());
  switch (pic.bytes_per_pixel) {
    case 4: return QImage(bits, pic.width, pic.height, stride, QImage::Format_RGB32);
    case 3: return QImage(bits, pic.width, pic.height, stride, QImage::Format_BGR888);
    case 2: return QImage(bits, pic.width, pic.height, stride, QImage::Format_RGB16);
    // Each palette entry takes 4 bytes, the first three being red, green and blue: with
    // palette_count 2, colours 0 and 1 come from bytes 0–2 and 4–6, and colours 2–255 are black.
    case 1: {
      QImage image(bits, pic.width, pic.height, stride, QImage::Format_Indexed8);
      const ViewerLink::Parameters& p = link_.parameters();
      QList<QRgb> table(256, qRgb(0, 0, 0));
      for (int i = 0; i < p.palette_count && i < 256; ++i) {
        const auto* e = &p.palette[4 * static_cast<std::size_t>(i)];
        table[i] = qRgb(e[0], e[1], e[2]);
      }
      image.setColorTable(table);
      return image;
    }
    default: return {};
  }
}

void ViewerWindow::cInViewerParameters() {
  const ViewerLink::Parameters& p = link_.parameters();
  // Fits the box to the host's new size, then re-applies stretch.
  cClientNormal();
  if (BStretch_->isChecked()) cClientStretch();
  // setChecked does not emit triggered, so matching the host's encoding here sends nothing back.
  switch (p.encoding) {
    case kEncodingPixel2: BPixel2_->setChecked(true); break;
    case kEncodingRLE: BRLE_->setChecked(true); break;
    default: BPixel4_->setChecked(true); break;
  }
  disconnected_white_ = false;
  // The overlay is forgotten, so the next position report draws it fresh.
  cursor_drawn_ = QRect();
  cursor_pos_ = QPoint(-1, -1);
  TImagePal_->update();
}

void ViewerWindow::cClientNormal() {
  const ViewerLink::Parameters& p = link_.parameters();
  SClient_->setWidgetResizable(false);
  TImagePal_->setMinimumSize(0, 0);
  // The box takes the host's size, and the scroll area shows bars when the window is smaller.
  TImagePal_->resize(p.width, p.height);
  const int status = statusBar()->isVisible() ? statusBar()->sizeHint().height() : 0;
  // Largest useful size: a 1024×768 host with a 20-pixel status line gives 1024×814.
  const QSize most(p.width, p.height + status + kToolbarHeight);
  if (isMaximized()) showNormal();
  const QSize client = size();
  if (client.width() > most.width() || client.height() > most.height())
    resize(std::min(client.width(), most.width()), std::min(client.height(), most.height()));
  // Limited only while viewing; otherwise the window may take any size.
  setMaximumSize(link_.viewing() ? most + (frameGeometry().size() - geometry().size()) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

void ViewerWindow::cClientStretch() {
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // The box follows the scroll area's size, so the picture fills the window.
  SClient_->setWidgetResizable(true);
  TImagePal_->update();
}

void ViewerWindow::BStretchClick() {
  SaveSettings();
  // Outside a session only the choice is saved; the layout follows with the next parameters.
  if (!link_.viewing()) return;
  if (BStretch_->isChecked()) {
    cClientStretch();
  } else {
    cClientNormal();
    showNormal();
  }
  // Asks for the picture again after the layout change.
  cOutStream(TaggedRecord::WithMessage(kRefresh));
}

void ViewerWindow::cSetEncoding() {
  // Reads whichever of the three is checked after the group has moved the check.
  const std::int32_t e = BRLE_->isChecked() ? kEncodingRLE : BPixel2_->isChecked() ? kEncodingPixel2 : kEncodingPixel4;
  cOutStream(SetEncodingRecord(e));
}

void ViewerWindow::BControlsClick() {
  const bool down = BControls_->isChecked();
  SetInputLocked(down);
}

void ViewerWindow::SetInputLocked(bool locked) {
  if (locked) ReleaseHeldKeys();  // their releases would be swallowed
  // Mouse and keyboard lock together, and the tooltip switches between client texts 7 and 8.
  mouse_locked_ = locked;
  keyboard_locked_ = locked;
  BControls_->setChecked(locked);
  BControls_->setToolTip(Q(ClientText(*config_.switches, locked ? 8 : 7)));
  BControls_->setIcon(QIcon(locked ? ":/tavrelrem/icons/controls_off.svg" : ":/tavrelrem/icons/controls_on.svg"));
}

void ViewerWindow::BPasteClick() {
  // Qt itself waits a while for a clipboard whose owner is slow to answer; a clipboard without
  // text has nothing to paste, and the click is not held up asking again.
  const QMimeData* data = QApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasText()) return;
  // Sent as UTF-8 bytes.
  const QByteArray bytes = data->text().toUtf8();
  cOutStream(ClipboardRecord(kClipboardPaste, ByteView(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

void ViewerWindow::cInViewerClipboardCopy(const Bytes& text) {
  // Only the host this window is connected to reaches here.
  QApplication::clipboard()->setText(Q(text));
}

void ViewerWindow::cInViewerMessage(const Bytes& text) {
  // A notice that leaves the link running: a modal box here would stop reading inside the read
  // handler. One notice shows the host's latest message.
  const auto shown = static_cast<qsizetype>(std::min<std::size_t>(text.size(), kNoticeTextLimit));
  // Cut at 4096 bytes before decoding; a character split by the cut decodes as a replacement
  // character.
  const QString message = QString::fromUtf8(text.data(), shown);
  // A later message replaces the text of the open notice instead of stacking another box.
  if (!notice_) {
    notice_ = new QMessageBox(QMessageBox::Information, windowTitle(), QString(), QMessageBox::Ok, this);
    notice_->setObjectName("ViewerNotice");
    notice_->setAttribute(Qt::WA_DeleteOnClose);
    // Non-modal, so the rest of the window stays usable.
    notice_->setWindowModality(Qt::NonModal);
    // The host's words as they stand: as rich text a picture it names would be read from this
    // computer's files.
    notice_->setTextFormat(Qt::PlainText);
    notice_->setText(message);
    notice_->show();
  } else {
    notice_->setText(message);
  }
}

void ViewerWindow::cInViewerRect(const Rect& r, std::int32_t message) {
  // The debug window appears with the first trace record; its callback moves the highlighted
  // rectangle.
  if (!TFDebug_) {
    TFDebug_ = new DebugWindow([this](const QRect& rect, QColor colour) {
      if (!TImagePal_) return;
      // The old and new rectangles repaint with a 2-pixel margin, enough for the 3-pixel pen.
      TImagePal_->update(trace_rect_.adjusted(-2, -2, 2, 2));
      trace_rect_ = rect;
      trace_colour_ = colour;
      TImagePal_->update(rect.adjusted(-2, -2, 2, 2));
    }, this);
    TFDebug_->setAttribute(Qt::WA_DeleteOnClose);
    TFDebug_->show();
  }
  TFDebug_->AddRow(r, message);
}

void ViewerWindow::cInViewerRepaint(const Rect& a) {
  if (!TImagePal_) return;
  if (BStretch_->isChecked()) {
    // Stretched, host coordinates do not match the box's, so everything repaints.
    TImagePal_->update();
  } else {
    // Host rectangles have inclusive corners, as QRect(QPoint, QPoint) takes them.
    TImagePal_->update(QRect(QPoint(a.left, a.top), QPoint(a.right, a.bottom)));
    // The overlay under repainted pixels is drawn again in full, not only where the dirty area
    // crosses it.
    if (cursor_drawn_.isValid()) TImagePal_->update(cursor_drawn_);
  }
}

void ViewerWindow::cInViewerCursorStyle(std::int32_t index) {
  if (!TImagePal_) return;
  // The local pointer takes the matching Qt shape as well.
  TImagePal_->setCursor(CursorShapeFor(index));
  // The shape may change after the host's last position (it reports the position with the
  // shape it knew then): the drawn cursor takes the newer one.
  if (cursor_drawn_.isValid() && index != cursor_index_ && !BStretch_->isChecked()) {
    cursor_index_ = index;
    cUpdateCursorPos();
  }
}

void ViewerWindow::cInViewerCursorPos(std::int32_t x, std::int32_t y, std::int32_t index) {
  // In stretch mode the overlay is off, and an unchanged report causes no repaint.
  if (BStretch_->isChecked() || !TImagePal_) return;
  const QPoint now(x, y);
  if (now == cursor_pos_ && index == cursor_index_) return;
  cursor_pos_ = now;
  cursor_index_ = index;
  cUpdateCursorPos();
}

void ViewerWindow::cUpdateCursorPos() {
  // The picture comes back where the cursor was; the cursor goes where it is now.
  if (cursor_drawn_.isValid()) TImagePal_->update(cursor_drawn_);
  const CursorPicture& c = CursorPictureFor(cursor_index_);
  // Placed so the hot spot sits on the host's point: a pointer at (100, 50) with the arrow's hot
  // spot (1, 1) gives a 32×32 rectangle at (99, 49).
  cursor_drawn_ = QRect(cursor_pos_ - c.hot_spot, c.image.size());
  TImagePal_->update(cursor_drawn_);
}

void ViewerWindow::cInViewerFocusRect(const Rect& r, bool exit) {
  if (!TImagePal_) return;
  if (exit) {
    // The erase waits for the next update event, handled in the constructor's update callback.
    focus_erase_pending_ = true;
    return;
  }
  // The 2-pixel margin covers the 3-pixel pen.
  if (focus_drawn_) TImagePal_->update(focus_rect_.adjusted(-2, -2, 2, 2));
  // normalized() turns reversed corners into a positive rectangle.
  focus_rect_ = QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)).normalized();
  focus_drawn_ = true;
  TImagePal_->update(focus_rect_.adjusted(-2, -2, 2, 2));
}

QPoint ViewerWindow::ToHost(QPoint p) const {
  // Unstretched, box and host pixels are the same.
  if (!BStretch_->isChecked() || TImagePal_->width() <= 0 || TImagePal_->height() <= 0) return p;
  const ViewerLink::Parameters& hp = link_.parameters();
  // Scales by host size over box size: a 1920-wide host shown 960 wide maps x 100 to 200.
  return QPoint(static_cast<int>(static_cast<double>(hp.width) / TImagePal_->width() * p.x()),
                static_cast<int>(static_cast<double>(hp.height) / TImagePal_->height() * p.y()));
}

void ViewerWindow::IClientMouse(QMouseEvent* event, bool down, bool double_click) {
  if (!link_.viewing() || mouse_locked_) return;
  // Right is 1, middle 2, left 0; any other button sends nothing.
  std::uint8_t button = 0;
  switch (event->button()) {
    case Qt::RightButton: button = 1; break;
    case Qt::MiddleButton: button = 2; break;
    case Qt::LeftButton: button = 0; break;
    default: return;
  }
  const QPoint h = ToHost(event->position().toPoint());
  const std::uint8_t shift = ShiftStateFor(event->modifiers().toInt(), event->buttons().toInt(), double_click);
  cOutStream(MouseRecord(down ? kMouseDown : kMouseUp, h.x(), h.y(), button, shift));
}

void ViewerWindow::IClientMouseMove(QMouseEvent* event) {
  if (!link_.viewing()) return;
  const QPoint x = event->position().toPoint();
  const QPoint h = ToHost(x);
  // Locked input still auto-scrolls, but sends no position.
  if (!mouse_locked_) cOutStream(MousePosRecord(h.x(), h.y()));
  if (!BAutoScroll_->isChecked() || BStretch_->isChecked()) return;
  step_x_ = step_y_ = 0;
  QScrollBar* hb = SClient_->horizontalScrollBar();
  QScrollBar* vb = SClient_->verticalScrollBar();
  const int w = SClient_->viewport()->width(), hgt = SClient_->viewport()->height();
  const int px = hb->value(), py = vb->value();
  const int rx = TImagePal_->width(), ry = TImagePal_->height();
  // Within 25 pixels of an edge that can still scroll, steps 30 pixels that way: with an 800-pixel
  // viewport at scroll 0, x 780 is 20 from the right edge and scrolls right if the picture is
  // wider.
  if (px + w - x.x() < 25 && px < rx - w) step_x_ = 30;
  else if (x.x() - px < 25 && px > 0) step_x_ = -30;
  if (py + hgt - x.y() < 25 && py < ry - hgt) step_y_ = 30;
  else if (x.y() - py < 25 && py > 0) step_y_ = -30;
  if (step_x_ != 0 || step_y_ != 0) {
    if (!TAutoScroll_.isActive()) TAutoScroll_.start();
  } else {
    TAutoScroll_.stop();
  }
}

void ViewerWindow::TAutoScrollTimer() {
  QScrollBar* hb = SClient_->horizontalScrollBar();
  QScrollBar* vb = SClient_->verticalScrollBar();
  const int px = hb->value(), py = vb->value();
  hb->setValue(px + step_x_);
  vb->setValue(py + step_y_);
  // Scroll bars clamp at their ends, so no movement means both limits are reached.
  if (hb->value() == px && vb->value() == py) TAutoScroll_.stop();
}

void ViewerWindow::FormMouseWheel(QWheelEvent* event) {
  if (!link_.viewing() || mouse_locked_) return;
  TaggedRecord r = TaggedRecord::WithMessage(kMouseDelta);
  // Only the vertical wheel delta goes, in Qt's eighths of a degree.
  r.AddInteger(kTagWheelDelta, event->angleDelta().y());
  cOutStream(r);
}

bool ViewerWindow::HandleKey(QKeyEvent* event, bool down) {
  // Outside a session keys go on to the widgets, such as the address box; returning true stops the
  // event.
  if (!link_.viewing()) return false;
  if (keyboard_locked_) return true;
  // A key goes up under the code it went down with: its symbol may have changed in between
  // (Shift released before the key that made "*").
  const std::uint64_t id = event->nativeScanCode() != 0 ? event->nativeScanCode()
                                                        : (1ULL << 32) | static_cast<unsigned>(event->key());
  std::int32_t vk = VirtualKeyFor(event->key(), event->modifiers().toInt());
  // The keypad's Enter shares Return's code; the record's keypad bit tells them apart.
  if (vk != 0 && (event->modifiers() & Qt::KeypadModifier)) vk |= kKeypadKey;
  // Keys are tracked by the scan code, or by the Qt key with bit 32 set so the two kinds never
  // collide. A held key reports the code it was pressed with, and its release removes it.
  if (const auto held = held_keys_.find(id); held != held_keys_.end()) {
    vk = held->second;
    if (!down) held_keys_.erase(held);
  } else if (down && vk != 0 && vk != 0x09) {
    held_keys_.emplace(id, vk);
  }
  // A key with no host code is swallowed without a record.
  if (vk == 0) return true;
  std::uint8_t shift = ShiftStateFor(event->modifiers().toInt(), 0, false);
  // The keypad flag travels in the shift byte, not in the key code.
  if (vk & kKeypadKey) shift |= kKeypadBit;
  vk &= ~kKeypadKey;
  if (vk == 0x09) {
    // Tab moves no focus here: one whole keystroke goes to the host.
    if (down) {
      const std::uint8_t tab_shift = (event->modifiers() & Qt::ShiftModifier) ? kShiftBit : 0;
      cOutStream(KeyRecord(kKeyDown, 9, tab_shift));
      cOutStream(KeyRecord(kKeyUp, 9, tab_shift));
    }
    return true;
  }
  cOutStream(KeyRecord(down ? kKeyDown : kKeyUp, vk, shift));
  return true;
}

bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type t = event->type();
  if (t == QEvent::Wheel) {
    // The window sees the wheel first (once, as its platform window gets it); the scroll box
    // still scrolls.
    if (watched == windowHandle()) FormMouseWheel(static_cast<QWheelEvent*>(event));
    return false;
  }
  if (t != QEvent::KeyPress && t != QEvent::KeyRelease && t != QEvent::ShortcutOverride) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  // Only keys meant for this window; another top-level window's keys pass untouched.
  if (!w || w->window() != this) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (t == QEvent::ShortcutOverride) {
    // Accepting the override during a session makes Qt deliver the key as a KeyPress instead of
    // firing a shortcut.
    if (link_.viewing()) event->accept();
    return false;
  }
  // Auto-repeat arrives as release and press pairs; the releases are dropped so the host sees
  // repeated presses of a key still down.
  if (key->isAutoRepeat() && t == QEvent::KeyRelease) return link_.viewing();
  return HandleKey(key, t == QEvent::KeyPress);
}

void ViewerWindow::ReleaseHeldKeys() {
  // Keys released while another window had the keyboard would stay down on the host.
  const auto held = std::exchange(held_keys_, {});
  for (const auto& [id, vk] : held)
    cOutStream(KeyRecord(kKeyUp, vk & ~kKeypadKey, (vk & kKeypadKey) != 0 ? kKeypadBit : 0));
}

void ViewerWindow::changeEvent(QEvent* event) {
  // On deactivation, releases will go to another window.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) ReleaseHeldKeys();
  // The size grip is hidden while maximized.
  if (event->type() == QEvent::WindowStateChange) statusBar()->setSizeGripEnabled(!isMaximized());
  QMainWindow::changeEvent(event);
}

void ViewerWindow::BAboutClick() {
  // The host may close this window while About is open: the box goes with it.
  auto* about = new QDialog(this);
  about->setAttribute(Qt::WA_DeleteOnClose);
  Ui::TFSplash form;
  form.setupUi(about);
  about->setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
  form.IPicture->setPixmap(QIcon(":/tavrelrem/tavrelrem.svg").pixmap(200, 200));
  form.LVersion->setText("Version: " TAVREL_VERSION_TEXT);
  platform::SettleBox(*about, QStringLiteral("Tavrel"));
  // open() shows the box window-modal and returns at once, so reading the socket continues.
  about->open();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
  if (cTCP_.state() != QAbstractSocket::UnconnectedState) {
    link_.Reset();
    // This window's slots are disconnected first, so abort's signals reach no handler of a window
    // being closed.
    cTCP_.disconnect(this);
    cTCP_.abort();
  }
  // Listeners learn of the close before the window goes.
  emit closed();
  QMainWindow::closeEvent(event);
}

}  // namespace tavrel::remote
