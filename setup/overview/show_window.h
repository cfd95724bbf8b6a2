#pragma once
// The overview show's window: no border (its own bump edge instead; Esc or the window manager's
// close key end it), the show's blue, an 800 by 590 panel on which the five steps are played one
// at a time. Where the work area is smaller than the show (twice the scale, a panel bar), the
// whole show is drawn smaller to fit, every button in sight.
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

#include "setup/overview/show_engine.h"

namespace tavrel {
class LogWriter;
}

namespace tavrel::setup::overview {

inline constexpr int kPanelWidth = 800;
inline constexpr int kPanelHeight = 590;
inline constexpr int kLastStep = 5;
inline const QColor kShowColour(57, 110, 165);

class TFMain final : public QWidget {
  Q_OBJECT
 public:
  // `screen`: the screen the show plays on; `folder`: where its pictures and sounds lie;
  // `work_area`: the part of the screen windows may take (the whole screen when empty);
  // `pixel_ratio`: the screen's pixels to one of the window's (2 at twice the scale).
  TFMain(std::string log_path, QRect screen, QString folder, QRect work_area = {}, double pixel_ratio = 1.0);
  ~TFMain() override;

  // FormShow: false when the screen is narrower than the panel in its own pixels (what the
  // window's scale makes of it does not count: the show draws itself smaller to fit) and the
  // show has ended; the log says why.
  bool Start();
  // Why a screen this narrow plays no show, as the log and the user are told.
  std::string TooNarrowText() const;
  void ShowStep(int n);
  void BButtonClick(int action);
  void PrintInfo();
  // The contact sheet as it is printed.
  QString ContactSheetHtml() const;

  int current_step() const { return step_; }
  // The step whose script is running or was last built.
  int built_step() const { return built_; }
  bool script_running() const { return engine_ && engine_->script_running(); }
  QWidget* panel() const { return panel_; }
  // The size the show is drawn at, 1 where it fits.
  double scale() const { return scale_; }
  ShowEngine& engine() { return *engine_; }
  // Replaces the print dialog and printer (tests).
  void SetPrintHook(std::function<void(const QString& html)> hook) { print_hook_ = std::move(hook); }

 signals:
  void stepBuilt(int step);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ShowTask Script(int n);
  ShowTask Script1();
  ShowTask Script2();
  ShowTask Script3();
  ShowTask Script4();
  ShowTask Script5();
  void Title(const QString& text);
  void Buttons(bool next, bool back, bool replay);
  void Check(int left, int top, const QString& text);
  ShowTask MouseTo(int x, int y, int delay = 5);

  // Sizes, scales and places the window so that the whole show lies within the work area.
  void FitToWorkArea();

  std::unique_ptr<LogWriter> log_;
  QWidget* panel_ = nullptr;
  QWidget* stage_ = nullptr;
  QRect work_area_;
  double scale_ = 1.0;
  std::unique_ptr<ShowEngine> engine_;
  QRect screen_;
  int screen_pixels_wide_ = 0;
  int step_ = 1;
  int built_ = 0;
  QPoint mouse_{700, 480};
  std::function<void(const QString&)> print_hook_;
};

}  // namespace tavrel::setup::overview
