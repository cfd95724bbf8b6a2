#pragma once
// The advanced protocol dialog: the peer-mode network settings over the core's protocol form
// (IPX networks and IP subnets to broadcast to, broadcasting or multicasting, the local
// interface, the NAT address). It edits a copy; only OK gives it to the core and stores it.
#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "client/core/form_controls.h"
#include "client/core/window_services.h"

namespace Ui {
class FProtocol;
}

namespace tavrel::client {
class ClientRuntime;
}

namespace tavrel::client::windows {

// The IPv4 addresses of the local host name, in the resolver's order.
std::vector<std::string> HostAddresses();

class TFProtocol final : public QDialog {
  Q_OBJECT
 public:
  // `addresses`: the local addresses the adapter list offers.
  TFProtocol(ClientRuntime& runtime, WindowServices& prompts, std::vector<std::string> addresses,
             QWidget* parent = nullptr);
  ~TFProtocol() override;

  Ui::FProtocol& ui() { return *ui_; }
  const FormControls& copy() const { return copy_; }

  void GetAddresses(const std::vector<std::string>& addresses);
  void BOKClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void ShowChoice();
  void EditList(bool ipx, bool add);
  void DeleteEntry(bool ipx);

  ClientRuntime& runtime_;
  WindowServices& prompts_;
  std::unique_ptr<Ui::FProtocol> ui_;
  FormControls copy_;
};

}  // namespace tavrel::client::windows
