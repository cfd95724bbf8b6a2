#pragma once
// The location dialogs: the list of locations (also where the user picks one to connect
// through), a location's properties, its dial-up networking entry and its RAS dial-up data.
// Each works on the core's location list and saves a changed location at once.
#include <QDialog>
#include <QListWidgetItem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/client_policy.h"
#include "client/core/locations.h"
#include "client/core/window_services.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

namespace Ui {
class FLoc;
class FLocProp;
class FLocDUN;
class FLocRAS;
}  // namespace Ui

namespace tavrel::client::windows {

// What the location dialogs share.
struct LocationContext {
  Locations& locations;
  const ClientPolicy& policy;
  WindowServices& prompts;
  platform::SettingsStore& store;
  LogWriter& log;
  // The dial-up phone book's entries, asked afresh.
  std::function<std::vector<std::string>()> phonebook;
};

class TFLoc final : public QDialog {
  Q_OBJECT
 public:
  explicit TFLoc(LocationContext context, QWidget* parent = nullptr);
  ~TFLoc() override;
  Ui::FLoc& ui() { return *ui_; }

  // Fills the list and runs the dialog, waiting for it: only at start-up, before the event loop
  // runs. True when "C&onnect" closed it. Without `with_connect` the button is hidden.
  bool Execute(bool with_connect);
  // Execute's filling, for a dialog opened without waiting.
  void Prepare(bool with_connect);
  // The location chosen when "C&onnect" closed the dialog; nullopt with an empty list.
  const std::optional<std::string>& chosen_id() const { return chosen_; }

  void BAddClick();
  void BDeleteClick();
  void BRenameClick();
  void BPropertiesClick();

 protected:
  void done(int result) override;

 private:
  void Fill();
  std::string CurrentId() const;
  // The list row of a location; null once it is gone.
  QListWidgetItem* ItemOf(const std::string& id) const;

  LocationContext c_;
  std::unique_ptr<Ui::FLoc> ui_;
  std::optional<std::string> chosen_;
};

class TFLocProp final : public QDialog {
  Q_OBJECT
 public:
  TFLocProp(LocationContext context, std::string id, QWidget* parent = nullptr);
  ~TFLocProp() override;
  Ui::FLocProp& ui() { return *ui_; }

  void BOKClick();
  void BSettingsClick();
  // The type radio buttons' effects on the address, the settings button and the speed.
  void TypeChanged();

 protected:
  void done(int result) override;

 private:
  void Refresh();

  LocationContext c_;
  std::string id_;
  std::unique_ptr<Ui::FLocProp> ui_;
};

class TFLocDUN final : public QDialog {
  Q_OBJECT
 public:
  TFLocDUN(LocationContext context, std::string id, const std::vector<std::string>& entries, QWidget* parent = nullptr);
  ~TFLocDUN() override;
  Ui::FLocDUN& ui() { return *ui_; }
  void BOKClick();

 protected:
  void done(int result) override;

 private:
  LocationContext c_;
  std::string id_;
  std::unique_ptr<Ui::FLocDUN> ui_;
};

class TFLocRAS final : public QDialog {
  Q_OBJECT
 public:
  TFLocRAS(LocationContext context, std::string id, QWidget* parent = nullptr);
  ~TFLocRAS() override;
  Ui::FLocRAS& ui() { return *ui_; }
  void BOKClick();

 protected:
  void done(int result) override;

 private:
  LocationContext c_;
  std::string id_;
  std::unique_ptr<Ui::FLocRAS> ui_;
};

}  // namespace tavrel::client::windows
