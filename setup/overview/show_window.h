#pragma once
// The overview show's window: framed with a close box (Esc closes it too), the show's blue, an
// 800 by 590 panel on which the five steps are played one at a time. On a screen too small for
// the whole show with its frame, the window shrinks to the screen and the panel scrolls.
#include <QMargins>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

#include "setup/overview/show_engine.h"

class QScrollArea;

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
  // `work_area`: the part of the screen windows may take (the whole screen when empty).
  TFMain(std::string log_path, QRect screen, QString folder, QRect work_area = {});
  ~TFMain() override;

  // FormShow: false when the screen is too narrow and the show has ended.
  bool Start();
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
  QScrollArea* scroll_area() const { return scroll_; }
  ShowEngine& engine() { return *engine_; }
  // Replaces the print dialog and printer (tests).
  void SetPrintHook(std::function<void(const QString& html)> hook) { print_hook_ = std::move(hook); }

 signals:
  void stepBuilt(int step);

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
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

  // Sizes and places the window so that it and its frame lie within the work area.
  void FitToWorkArea();

  std::unique_ptr<LogWriter> log_;
  QWidget* panel_ = nullptr;
  QWidget* stage_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QRect work_area_;
  // The frame the window manager drew, as last fitted.
  QMargins frame_;
  std::unique_ptr<ShowEngine> engine_;
  QRect screen_;
  int step_ = 1;
  int built_ = 0;
  QPoint mouse_{700, 480};
  std::function<void(const QString&)> print_hook_;
};

}  // namespace tavrel::setup::overview
