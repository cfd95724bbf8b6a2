#pragma once
// The viewer window: shows a host's screen, sends the user's mouse and keys to it, and offers
// the toolbar commands (connect, refresh, stretch, auto-scroll, input, clipboard, encoding,
// Ctrl+Alt+Delete, About).
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "remote/program/debug_window.h"
#include "remote/program/rem_switches.h"
#include "remote/viewer_link.h"

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QScrollArea;
namespace Ui {
class TFClient;
}

// Registers the program's pictures (icons, the product picture).
void TavrelRemInitResources();

namespace tavrel::remote {

class ViewerWindow;

// TImagePal: the picture's paint box.
class PaintBox final : public QWidget {
  Q_OBJECT
 public:
  explicit PaintBox(ViewerWindow& window, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  ViewerWindow& window_;
};

class ViewerWindow final : public QMainWindow {
  Q_OBJECT
 public:
  struct Config {
    const RemSwitches* switches = nullptr;
    std::string computer_name;
    std::function<void(std::string_view)> log;
  };
  explicit ViewerWindow(Config config, QWidget* parent = nullptr);
  ~ViewerWindow() override;

  // BConnectClick.
  void BConnectClick();
  // HostControlLock / HostControlUnlock for a viewer in this program.
  void SetInputLocked(bool locked);
  QString statusText() const;
  bool connected() const;
  bool viewing() const { return link_.viewing(); }
  const ViewerLink& link() const { return link_; }
  DebugWindow* debugWindow() const { return TFDebug_; }
  QMessageBox* notice() const { return notice_; }
  // Received bytes the window has not read yet.
  qint64 unreadBytes() const { return cTCP_.bytesAvailable(); }

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class PaintBox;
  void BuildToolbar();
  void cTCPConnected();
  void cTCPError();
  void cTCPDisconnected();
  void cTCPDataIn();
  void Flush();
  void cOutStream(const TaggedRecord& record);
  void cInViewerParameters();
  void cInViewerRepaint(const Rect& area);
  void cInViewerCursorStyle(std::int32_t index);
  void cInViewerCursorPos(std::int32_t x, std::int32_t y, std::int32_t index);
  void cUpdateCursorPos();
  void cInViewerFocusRect(const Rect& r, bool exit);
  void cInViewerClipboardCopy(const Bytes& text);
  void cInViewerMessage(const Bytes& text);
  void cInViewerRect(const Rect& r, std::int32_t message);
  void cClientNormal();
  void cClientStretch();
  void cSetEncoding();
  void BStretchClick();
  void BControlsClick();
  void BPasteClick();
  void BAboutClick();
  void StatusMessage(const QString& text);
  QPoint ToHost(QPoint p) const;
  void IClientMouse(QMouseEvent* event, bool down, bool double_click);
  void IClientMouseMove(QMouseEvent* event);
  void TAutoScrollTimer();
  bool HandleKey(QKeyEvent* event, bool down);
  void ReleaseHeldKeys();
  void FormMouseWheel(QWheelEvent* event);
  void SaveSettings();
  QImage PictureImage() const;
  void Log(std::string_view message, std::string_view routine);

  Config config_;
  std::unique_ptr<Ui::TFClient> ui_;
  ViewerLink link_;
  QTcpSocket cTCP_;
  QTimer TAutoScroll_;
  QScrollArea* SClient_ = nullptr;
  PaintBox* TImagePal_ = nullptr;
  QLabel* SStatusMsg_ = nullptr;
  QLineEdit* ERemote_ = nullptr;
  QAction* BConnect_ = nullptr;
  QAction* BRefresh_ = nullptr;
  QAction* BStretch_ = nullptr;
  QAction* BAutoScroll_ = nullptr;
  QAction* BControls_ = nullptr;
  QAction* BCopy_ = nullptr;
  QAction* BPaste_ = nullptr;
  QAction* BPixel2_ = nullptr;
  QAction* BPixel4_ = nullptr;
  QAction* BRLE_ = nullptr;
  QAction* BCtrlAltDel_ = nullptr;
  QAction* BAbout_ = nullptr;
  bool mouse_locked_ = false;
  bool keyboard_locked_ = false;
  bool user_closing_ = false;
  bool disconnected_white_ = false;
  // The window outline and the host's cursor drawn over the picture.
  bool focus_drawn_ = false;
  QRect focus_rect_;
  bool focus_erase_pending_ = false;
  QPoint cursor_pos_{-1, -1};
  std::int32_t cursor_index_ = 0;
  QRect cursor_drawn_;
  // Keys down on the host, by the physical key that pressed them, with the code they went with
  // (a keypad key's with kKeypadKey).
  std::map<std::uint64_t, std::int32_t> held_keys_;
  QPointer<QMessageBox> notice_;
  int step_x_ = 0, step_y_ = 0;
  QPointer<DebugWindow> TFDebug_;
  // The rectangle the Debug window outlines, and its colour.
  QRect trace_rect_;
  QColor trace_colour_;
};

}  // namespace tavrel::remote
