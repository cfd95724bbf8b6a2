#include "setup/overview/show_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>
#include <QTimer>

#include <exception>

#include "protocol/log_writer.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::setup::overview {
namespace {
const QString kMouse = QStringLiteral("Mouse");
}

TFMain::TFMain(std::string log_path, QRect screen, QString folder)
    : log_(std::make_unique<LogWriter>(std::move(log_path), std::string("Tavrel (") + TAVREL_VERSION_TEXT + "): ")),
      screen_(screen) {
  // A frame with a close box, so that the show can be left at any step.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Tavrel Overview"));
  setWindowIcon(QIcon(QStringLiteral(":/setup/tavrel-overview.svg")));
  QPalette colours = palette();
  colours.setColor(QPalette::Window, kShowColour);
  colours.setColor(QPalette::WindowText, Qt::black);
  setPalette(colours);
  setAutoFillBackground(true);
  // cInitScreenFonts
  wizard::InitScreenFonts(this);

  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("PMain"));
  panel_->setAutoFillBackground(true);
  panel_->setPalette(colours);
  // FormCreate: a wide screen gets the framed, centred window.
  if (screen_.width() > kPanelWidth) {
    setFixedSize(kPanelWidth + 20, kPanelHeight + 20);
    move(screen_.x() + (screen_.width() - width()) / 2, screen_.y() + std::max(0, (screen_.height() - height()) / 2));
    panel_->setGeometry(10, 10, kPanelWidth, kPanelHeight);
  } else {
    setFixedSize(kPanelWidth, kPanelHeight);
    move(screen_.topLeft());
    panel_->setGeometry(0, 0, kPanelWidth, kPanelHeight);
  }

  engine_ = std::make_unique<ShowEngine>(panel_, *log_);
  engine_->SetFolder(std::move(folder));
  engine_->SetActionHandler([this](int action) { BButtonClick(action); });
  // cInitVariables: the mouse pointer stays for the whole show.
  engine_->AddSprite(kMouse, QStringLiteral("IMouse.bmp"), kGroupMouse, true);
}

TFMain::~TFMain() = default;

bool TFMain::Start() {
  if (screen_.width() < kPanelWidth) {
    close();
    return false;
  }
  QTimer::singleShot(10, this, [this] { ShowStep(step_); });
  return true;
}

void TFMain::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // The bump frame: a raised edge outside a sunken one.
  QPainter painter(this);
  const QRect r = rect();
  const QColor light = kShowColour.lighter(160), dark = kShowColour.darker(200);
  painter.setPen(light);
  painter.drawLine(r.topLeft(), r.topRight());
  painter.drawLine(r.topLeft(), r.bottomLeft());
  painter.setPen(dark);
  painter.drawLine(r.bottomLeft(), r.bottomRight());
  painter.drawLine(r.topRight(), r.bottomRight());
  const QRect inner = r.adjusted(2, 2, -2, -2);
  painter.setPen(dark);
  painter.drawLine(inner.topLeft(), inner.topRight());
  painter.drawLine(inner.topLeft(), inner.bottomLeft());
  painter.setPen(light);
  painter.drawLine(inner.bottomLeft(), inner.bottomRight());
  painter.drawLine(inner.topRight(), inner.bottomRight());
}

void TFMain::closeEvent(QCloseEvent* event) {
  // Deinitialize; a running script ends where it waits.
  engine_->Stop();
  engine_->DeleteSprites(kGroupStep);
  engine_->DeleteSprites(kGroupMouse);
  event->accept();
}

void TFMain::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TFMain::BButtonClick(int action) {
  switch (action) {
    case kActionNext: ShowStep(++step_); break;
    case kActionBack: ShowStep(step_ = std::max(1, step_ - 1)); break;
    case kActionReplay: ShowStep(step_); break;
    case kActionFinish: close(); break;
    case kActionPrint: PrintInfo(); break;
    default: break;
  }
}

void TFMain::ShowStep(int n) {
  if (engine_->stopped()) return;
  try {
    engine_->Cancel();
    engine_->DeleteElements();
    engine_->DeleteSprites(kGroupStep);
    // The pointer stays for the whole show, out of sight until a script moves it.
    if (QLabel* mouse = engine_->SearchSprite(kMouse)) mouse->hide();
    repaint();
    if (n > kLastStep) {
      close();
      return;
    }
    built_ = n;
    engine_->Run(Script(n), [this, n](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          log_->cWriteLog(ExceptionText(e.what(), "ShowStep"));
        } catch (...) {
          log_->cWriteLog(ExceptionText("unknown error", "ShowStep"));
        }
        return;
      }
      emit stepBuilt(n);
    });
  } catch (const std::exception& e) {
    log_->cWriteLog(ExceptionText(e.what(), "ShowStep"));
  }
}

ShowTask TFMain::Script(int n) {
  switch (n) {
    case 1: return Script1();
    case 2: return Script2();
    case 3: return Script3();
    case 4: return Script4();
    default: return Script5();
  }
}

QString TFMain::ContactSheetHtml() const {
  const QStringList families = QFontDatabase::families();
  const QString family = families.contains(QStringLiteral("Verdana")) ? QStringLiteral("Verdana")
                                                                      : QStringLiteral("MS Sans Serif");
  const QString item = QStringLiteral("<p style=\"font-size:16pt\"><b>%1</b> %2</p>");
  QString html = QStringLiteral("<html><body style=\"font-family:'%1'\">").arg(family);
  html += QStringLiteral("<p style=\"font-size:18pt\"><b>Tavrel from Corvane</b></p>");
  html += QStringLiteral("<p style=\"font-size:16pt\"><b>Thank you for choosing Tavrel. We are glad to help.</b></p>");
  html += item.arg(QStringLiteral("Maker:"), QStringLiteral("Corvane Software"));
  html += item.arg(QStringLiteral("Web:"), QStringLiteral("www.corvane.example"));
  html += item.arg(QStringLiteral("Sales:"), QStringLiteral("sales@corvane.example"));
  html += item.arg(QStringLiteral("Support:"), QStringLiteral("support@corvane.example"));
  html += item.arg(QStringLiteral("Telephone:"), QStringLiteral("+1 555 0100"));
  html += QStringLiteral("</body></html>");
  return html;
}

void TFMain::PrintInfo() {
  try {
    const QString html = ContactSheetHtml();
    if (print_hook_) {
      print_hook_(html);
      return;
    }
    QPrinter printer;
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() != QDialog::Accepted) return;
    printer.setDocName(QStringLiteral("Tavrel from Corvane"));
    QTextDocument document;
    document.setHtml(html);
    document.print(&printer);
  } catch (const std::exception& e) {
    log_->cWriteLog(ExceptionText(e.what(), "PrintInfo"));
  }
}

}  // namespace tavrel::setup::overview
