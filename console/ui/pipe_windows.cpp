/*
 * Two windows for the Pipes page. PipeDialog edits a pipe's name, DIP and account: Fill loads a
 * TPipe, Open shows the dialog and runs its callback only after OK, and the getters read the
 * result back, with the password kept only in enciphered form. GraphWindow registers a callback
 * with ConsolePipes under a unique key and asks each second for the pipe's traffic. It gathers the
 * answers in GraphSamples and feeds them to three meters and a three-channel scope that polls
 * STotalNeedData. Closing it stops the timer and drops the registration.
 */
#include "console/ui/pipe_windows.h"

#include <QCloseEvent>
#include <QPushButton>

#include "console/ui/dialogs.h"
#include "console/ui/form_settings.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "ui_graph_window.h"
#include "ui_pipe_dialog.h"

namespace tavrel::console::ui {

PipeDialog::PipeDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFPipe>()) {
  ui_->setupUi(this);
  // Takes the font of the parent's top-level window, so the dialog matches the window it was
  // opened from.
  if (parent != nullptr) setFont(parent->window()->font());
  setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // ok_ is set only by the OK button, and Open's callback checks it, so ending the dialog any
  // other way runs nothing.
  connect(ui_->BOK, &QPushButton::clicked, this, [this] {
    ok_ = true;
    accept();
  });
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->BAccount, &QPushButton::clicked, this, &PipeDialog::BAccountClick);
  RestorePlace(*this, FormKey("FPipe"), false);
}
PipeDialog::~PipeDialog() = default;

void PipeDialog::Fill(const TPipe& pipe) {
  ui_->EName->setText(QString::fromStdString(pipe.Name));
  ui_->EDIP->setText(QString::fromStdString(pipe.DIP));
  account_ = pipe.Account;
  // The password stays in its enciphered form; the dialog has no field that shows it.
  password_ = pipe.Password;
}

void PipeDialog::Open(std::function<void()> accepted) {
  // Cleared on each opening, so an OK from an earlier showing can't carry over.
  ok_ = false;
  OpenDialog(this, [this, accepted = std::move(accepted)](QDialog&) {
    if (ok_) accepted();
  });
}

std::string PipeDialog::name() const { return ui_->EName->text().toStdString(); }
std::string PipeDialog::dip() const { return ui_->EDIP->text().toStdString(); }

void PipeDialog::BAccountClick() {
  auto* logon = new LogonDialog(this);
  // The stored password is never deciphered for display: an empty box keeps it.
  logon->SetAccount(account_, !password_.empty());
  OpenDialog(logon, [this, logon](QDialog&) {
    if (logon->result() != QDialog::Accepted) return;
    account_ = logon->account();
    // An empty password box keeps the stored password; a typed one replaces it, enciphered with
    // cEncryptString.
    if (!logon->password().empty()) password_ = cEncryptString(logon->password());
  });
}

void PipeDialog::done(int result) {
  // done is reached on OK, Cancel and closing alike, so the place is saved whichever way the
  // dialog ends.
  SavePlace(*this, FormKey("FPipe"), false);
  QDialog::done(result);
}

GraphWindow::GraphWindow(QWidget* parent, ConsolePipes& pipes, std::string pid)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::TFGraph>()),
      pipes_(pipes),
      pid_(std::move(pid)),
      key_(CreateUniqueID()) {
  ui_->setupUi(this);
  // The window deletes itself when closed, which runs the destructor and its RemoveGraph.
  setAttribute(Qt::WA_DeleteOnClose);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  if (parent != nullptr) {
    // Only the font family follows the parent window; each meter keeps its own size.
    for (AngularMeter* meter : {ui_->MTotal, ui_->MStatus, ui_->MMessage}) {
      QFont font = meter->font();
      font.setFamily(parent->window()->font().family());
      meter->setFont(font);
    }
  }
  ui_->MTotal->SetCaption("||Total|KBps");
  ui_->MStatus->SetCaption("||Status|KBps");
  ui_->MMessage->SetCaption("||Messages|KBps");
  ui_->MTotal->SetZoneColor(QColor(128, 128, 0));
  ui_->MStatus->SetZoneColor(QColor(128, 0, 0));
  ui_->MMessage->SetZoneColor(QColor(0, 0, 128));
  ui_->STotal->SetMaximum(1000);
  ui_->STotal->SetGrid(8);
  ui_->STotal->AddChannel(Qt::yellow);
  ui_->STotal->AddChannel(Qt::red);
  ui_->STotal->AddChannel(Qt::blue);
  ui_->STotal->SetNeedData([this](int channel) { return STotalNeedData(channel); });
  // The scope asks STotalNeedData for each channel every 100 ms, while the pipes' answers arrive
  // through the AddGraph callback below and only go into samples_.
  ui_->STotal->Start(100);
  pipes_.AddGraph(key_, [this](std::uint32_t total, std::uint32_t status, std::uint32_t message) {
    samples_.AddSample(total, status, message);
  });
  RestorePlace(*this, FormKey("FGraph"), false);
  connect(&timer_, &QTimer::timeout, this, &GraphWindow::TGraphTimer);
  // Once a second the pipes are asked for this pipe's traffic under key_, so the answer reaches
  // this window's callback and not another graph's.
  timer_.start(1000);
}

GraphWindow::~GraphWindow() { pipes_.RemoveGraph(key_); }

void GraphWindow::TGraphTimer() { pipes_.cOutPipeGraphTraffic(pid_, key_); }

int GraphWindow::STotalNeedData(int channel) {
  // Any channel other than 0 or 1 reads the message values.
  const GraphSamples::Channel value = channel == 0   ? samples_.Total()
                                      : channel == 1 ? samples_.Status()
                                                     : samples_.Message();
  AngularMeter* meter = channel == 0 ? ui_->MTotal : channel == 1 ? ui_->MStatus : ui_->MMessage;
  // Only the total channel refreshes the three number displays, so they change once per scope
  // poll, not three times.
  if (channel == 0) {
    ui_->NTotal->display(QString::number(samples_.last_total()));
    ui_->NCurrent->display(QString::number(value.bytes));
    ui_->NPeak->display(QString::number(samples_.peak()));
  }
  meter->SetMaximum(static_cast<int>(value.scale));
  meter->SetPosition(static_cast<int>(value.kb));
  // The scope's maximum is reset to the scale of whichever channel asked last.
  ui_->STotal->SetMaximum(static_cast<int>(value.scale));
  return static_cast<int>(value.kb);
}

void GraphWindow::closeEvent(QCloseEvent* event) {
  timer_.stop();
  pipes_.RemoveGraph(key_);
  SavePlace(*this, FormKey("FGraph"), false);
  QDialog::closeEvent(event);
}

}  // namespace tavrel::console::ui
