/*
 * Hosts the show in a borderless window: a stage widget draws a bevelled frame and holds the panel
 * on which the engine places everything, sized and centred by FitToWorkArea. The constructor
 * builds the widgets first, then the engine with the window's scale, folder and action handler,
 * then the pointer sprite that lasts through every step. Start plays step_ from a short timer;
 * each button's action goes through BButtonClick to ShowStep, which clears the previous step, runs
 * the matching script and emits stepBuilt when it ends without error. Closing stops the engine for
 * good, and PrintInfo prints a contact sheet through a print dialog or a hook.
 */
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
#include <memory>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <string>

#include "protocol/log_writer.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::setup::overview {
namespace {
// The pointer sprite's key, matching the one the scripts move.
const QString kMouse = QStringLiteral("Mouse");

// The panel with the bump frame around it.
class ShowStage final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    // A raised edge outside a sunken one.
    QPainter painter(this);
    const QRect r = rect();
    // The light and dark shades are derived from the show colour, so the frame follows it.
    const QColor light = kShowColour.lighter(160), dark = kShowColour.darker(200);
    // The outer edge is light at top and left and dark at bottom and right.
    painter.setPen(light);
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(dark);
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
    // Two pixels in, the same lines are drawn with the shades reversed.
    const QRect inner = r.adjusted(2, 2, -2, -2);
    painter.setPen(dark);
    painter.drawLine(inner.topLeft(), inner.topRight());
    painter.drawLine(inner.topLeft(), inner.bottomLeft());
    painter.setPen(light);
    painter.drawLine(inner.bottomLeft(), inner.bottomRight());
    painter.drawLine(inner.topRight(), inner.bottomRight());
  }
};

}  // namespace

// The screen width is counted in device pixels, and a ratio below 1 counts as 1: a 1280-wide
// screen at ratio 1.5 counts as 1920. An empty work area falls back to the whole screen.
TFMain::TFMain(std::string log_path, QRect screen, QString folder, QRect work_area, double pixel_ratio)
    : log_(std::make_unique<LogWriter>(std::move(log_path), std::string("Tavrel (") + TAVREL_VERSION_TEXT + "): ")),
      work_area_(work_area.isEmpty() ? screen : work_area),
      screen_(screen),
      screen_pixels_wide_(qRound(screen.width() * std::max(1.0, pixel_ratio))) {
  // Borderless as the show is drawn; still a normal window, which the window manager's close key
  // ends and its window list finds.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("Tavrel Overview"));
  setWindowIcon(QIcon(QStringLiteral(":/setup/tavrel-overview.svg")));
  setAccessibleName(QStringLiteral("Tavrel Overview"));
  QPalette colours = palette();
  colours.setColor(QPalette::Window, kShowColour);
  colours.setColor(QPalette::WindowText, Qt::black);
  setPalette(colours);
  setAutoFillBackground(true);
  // cInitScreenFonts
  wizard::InitScreenFonts(this);

  stage_ = new ShowStage(this);
  stage_->setPalette(colours);
  stage_->setAutoFillBackground(true);
  panel_ = new QWidget(stage_);
  panel_->setObjectName(QStringLiteral("PMain"));
  panel_->setAutoFillBackground(true);
  panel_->setPalette(colours);
  // Runs before the engine is made, because it sets scale_, which the engine takes next.
  FitToWorkArea();

  engine_ = std::make_unique<ShowEngine>(panel_, *log_);
  // Set before AddSprite below, so the pointer picture is sized at this scale.
  engine_->SetScale(scale_);
  engine_->SetFolder(std::move(folder));
  engine_->SetActionHandler([this](int action) { BButtonClick(action); });
  // cInitVariables: the mouse pointer stays for the whole show.
  engine_->AddSprite(kMouse, QStringLiteral("IMouse.bmp"), kGroupMouse, true);
}

TFMain::~TFMain() {
  // First, and out of reach: the engine may wait for a sound that still loads, and the window's
  // own timers and buttons can come meanwhile.
  engine_.reset();
}

bool TFMain::Start() {
  // A screen too narrow for the panel is logged, and the window closes without playing anything.
  if (screen_pixels_wide_ < kPanelWidth) {
    log_->cWriteLog(TooNarrowText());
    close();
    return false;
  }
  // The first step waits for the event loop to run.
  QTimer::singleShot(10, this, [this] { ShowStep(step_); });
  return true;
}

std::string TFMain::TooNarrowText() const {
  return "The screen is " + std::to_string(screen_pixels_wide_) + " pixels wide: the overview needs " +
         std::to_string(kPanelWidth) + " and does not play.";
}

void TFMain::FitToWorkArea() {
  // FormCreate: a wide screen gets the framed, centred window.
  const bool wide = screen_pixels_wide_ > kPanelWidth;
  // The 10-unit frame edge exists only when the screen is wider than the panel; a screen exactly
  // as wide gets none.
  const int edge = wide ? 10 : 0;
  const QSize whole(kPanelWidth + 2 * edge, kPanelHeight + 2 * edge);
  const QSize room = work_area_.size();
  // Never above 1, and small enough for both directions to fit: a work area 60% as wide as the
  // whole window and taller than it gives 0.6.
  scale_ = std::min({1.0, static_cast<double>(room.width()) / whole.width(),
                     static_cast<double>(room.height()) / whole.height()});
  const auto scaled = [this](int length) { return qRound(length * scale_); };
  const QSize size(scaled(whole.width()), scaled(whole.height()));
  stage_->setGeometry(QRect(QPoint(0, 0), size));
  panel_->setGeometry(scaled(edge), scaled(edge), scaled(kPanelWidth), scaled(kPanelHeight));
  setFixedSize(size);
  QPoint at = work_area_.topLeft();
  // Only the wide case is centred; otherwise the window sits at the work area's top left.
  if (wide) at += QPoint((work_area_.width() - size.width()) / 2, (work_area_.height() - size.height()) / 2);
  move(at);
}

void TFMain::closeEvent(QCloseEvent* event) {
  // Deinitialize; a running script ends where it waits.
  engine_->Stop();
  // Sprites are deleted now; elements stay as the panel's children.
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
    // Next has no upper check here; ShowStep closes the window once the step passes kLastStep.
    case kActionNext: ShowStep(++step_); break;
    // Back never goes below step 1.
    case kActionBack: ShowStep(step_ = std::max(1, step_ - 1)); break;
    case kActionReplay: ShowStep(step_); break;
    case kActionFinish: close(); break;
    case kActionPrint: PrintInfo(); break;
    default: break;
  }
}

void TFMain::ShowStep(int n) {
  // Does nothing once the engine has stopped or gone.
  if (!engine_ || engine_->stopped()) return;
  try {
    // The script is cancelled before the widgets it touches are deleted.
    engine_->Cancel();
    engine_->DeleteElements();
    engine_->DeleteSprites(kGroupStep);
    // The pointer stays for the whole show, out of sight until a script moves it.
    if (QLabel* mouse = engine_->SearchSprite(kMouse)) mouse->hide();
    // Repainted now, so the cleared panel shows before the script draws.
    repaint();
    if (n > kLastStep) {
      close();
      return;
    }
    built_ = n;
    // A script that ends with an error is logged and emits nothing; a cancelled one never reaches
    // this callback.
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
    // Any number other than 1 to 4 gives the last step.
    default: return Script5();
  }
}

QString TFMain::ContactSheetHtml() const {
  const QStringList families = QFontDatabase::families();
  // Uses a preferred family when it is installed, otherwise a fallback family.
  const QString family = families.contains(QStringLiteral("Verdana")) ? QStringLiteral("Verdana")
                                                                      : QStringLiteral("MS Sans Serif");
  // Each item is a bold label followed by its value.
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
    // A hook set in place of printing gets the sheet's HTML, and no dialog opens.
    if (print_hook_) {
      print_hook_(html);
      return;
    }
    // The dialog is the window's own and prints once answered; the printer lives as long as the
    // connection that prints to it.
    auto printer = std::make_shared<QPrinter>();
    printer->setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
    auto* dialog = new QPrintDialog(printer.get(), this);
    // The dialog deletes itself once closed; open returns at once, and printing happens only when
    // the dialog is accepted.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, printer, html] {
      try {
        printer->setDocName(QStringLiteral("Tavrel from Corvane"));
        // The document is built afresh for each print from the captured HTML.
        QTextDocument document;
        document.setHtml(html);
        document.print(printer.get());
      } catch (const std::exception& e) {
        log_->cWriteLog(ExceptionText(e.what(), "PrintInfo"));
      }
    });
    dialog->open();
  } catch (const std::exception& e) {
    log_->cWriteLog(ExceptionText(e.what(), "PrintInfo"));
  }
}

}  // namespace tavrel::setup::overview
