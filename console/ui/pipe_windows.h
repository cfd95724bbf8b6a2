#pragma once
// The pipe dialog and the traffic graph window of the Pipes page.
#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "console/core/console_pipes.h"

namespace Ui {
class TFPipe;
class TFGraph;
}  // namespace Ui

namespace tavrel::console::ui {

class PipeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PipeDialog(QWidget* parent);
  ~PipeDialog() override;
  void Fill(const TPipe& pipe);
  // Shows the dialog over its parent without waiting and frees it once it closes; `accepted`
  // runs after its OK.
  void Open(std::function<void()> accepted);
  std::string name() const;
  std::string dip() const;
  const std::string& account() const { return account_; }
  const std::string& password() const { return password_; }  // string-cipher form
  void BAccountClick();

 protected:
  void done(int result) override;

 private:
  std::unique_ptr<Ui::TFPipe> ui_;
  std::string account_, password_;
  bool ok_ = false;
};

class GraphWindow : public QDialog {
  Q_OBJECT
 public:
  GraphWindow(QWidget* parent, ConsolePipes& pipes, std::string pid);
  ~GraphWindow() override;
  const std::string& key() const { return key_; }
  const std::string& pid() const { return pid_; }
  GraphSamples& samples() { return samples_; }
  Ui::TFGraph& form() { return *ui_; }
  // The scope's request for a channel's value (0 total, 1 status, 2 messages).
  int STotalNeedData(int channel);
  void TGraphTimer();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<Ui::TFGraph> ui_;
  ConsolePipes& pipes_;
  std::string pid_;
  std::string key_;
  GraphSamples samples_;
  QTimer timer_;
};

}  // namespace tavrel::console::ui
