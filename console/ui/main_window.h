#pragma once
// The console's main window: the server list and its commands, the side bar and the pages, the
// connected and disconnected looks, and the start-up and shutdown of the console.
#include <QIdentityProxyModel>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/core/console_accounts.h"
#include "console/core/console_chats.h"
#include "console/core/console_directory.h"
#include "console/core/console_link.h"
#include "console/core/console_log.h"
#include "console/core/console_pages.h"
#include "console/core/console_pipes.h"
#include "console/core/console_settings.h"
#include "console/core/key_store.h"
#include "console/core/server_list.h"
#include "console/core/user_list_model.h"

class QComboBox;
class QLabel;
class QSortFilterProxyModel;
class QMenu;
class QTreeView;
class QTreeWidgetItem;

namespace Ui {
class TFMain;
}

namespace tavrel::console::ui {

// The console's help document, in its program folder.
inline constexpr char kHelpFileName[] = "Server.html";

// The folders of the search path ($PATH).
std::vector<std::string> SearchPath();

// The overview show's program as the console finds it from its program folder, else in the
// folders of `search_path`; empty when there is none.
std::string OverviewProgram(const std::string& folder, const std::vector<std::string>& search_path);

// Pictures and colours of the lists, over the models of the core.
class LookProxy : public QIdentityProxyModel {
  Q_OBJECT
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override;
};

class MainWindow : public QMainWindow, public LinkWindow {
  Q_OBJECT

 public:
  // `folder`: the program folder; the user's own files go to platform::UserDataFolder for it.
  // `search_path`: where programs not beside the console are looked for.
  MainWindow(std::string folder, LinkSettings settings, QWidget* parent = nullptr,
             std::vector<std::string> search_path = SearchPath());
  ~MainWindow() override;

  // LinkWindow.
  void AskLogon(bool refused, std::function<void(std::optional<std::pair<std::string, std::string>>)> answered) override;
  void ShowMessage(const std::string& text) override;
  void AcceptServerKey(const std::string& fingerprint, std::function<void(bool accepted)> answered) override;
  void cStatus(const std::string& text) override;
  void ShowSecure(bool secure) override;
  void ShowServerVersion(const std::string& text) override;
  void ShowConnect() override;

  void ExecutePage(const QString& name, bool rebuild);
  QString ActivePage() const;
  ConsoleLink& link() { return *link_; }
  ConsolePages& pages() { return *pages_; }
  ConsolePipes& pipes() { return *pipes_; }
  ConsoleAccounts& accounts() { return *accounts_; }
  ConsoleSettings& settings() { return *settings_; }
  ConsoleChats& chats() { return *chats_; }
  ServerList& servers() { return servers_; }
  ConsoleLog& log() { return log_; }
  Ui::TFMain& form() { return *ui_; }
  // Selects the server entry with this ID in the combo.
  void SelectServer(const std::string& id);
  // The commands, as the buttons and menus run them.
  // `added` runs once a server was added.
  void BServersAddClick(std::function<void()> added = {});
  void BServersEditClick();
  void BServersDeleteClick();
  void BServersConnectClick();
  void cConnectSelectedServer();
  void BUsersAddClick();
  void BUsersEditClick();
  void BUsersProfileClick();
  void BUsersDeleteClick();
  void BProfilesAddClick();
  void BProfilesEditClick();
  void BProfilesDeleteClick();
  void BGroupsDeleteClick();
  void MMRefreshClick();
  void MMOverviewClick();
  // Opens the help document at `topic`; nothing happens without the document.
  void MMContentsClick(std::string_view topic = "contents");
  // F1 in `window` (one of the console's) opens the help at `topic`.
  void AddHelp(QWidget& window, const char* topic);
  // Pipes page.
  void BPipesAddClick();
  void EditPipe();
  void BPipesDeleteClick();
  void BPipesEnableClick();
  void BPipesGraphClick();
  void cShowPipeButtons();
  std::vector<std::string> SelectedPids() const;
  // System accounts and server settings; `custom` shows the Custom tab.
  void BAccountsClick();
  void BSettingsClick(bool custom);
  // Chats page.
  std::vector<std::string> SelectedCids() const;
  void cShowChatContent();
  void BChatsDeleteClick();
  void BChatsModeratorClick();
  // Selections by id, in selection order.
  std::vector<std::string> SelectedUids() const;
  std::vector<TreeNode*> SelectedNodes(QTreeView* view, TreeModel& model) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Initialize();
  void cInitScreenFonts();
  void cShowServers();
  void SetUpLists();
  void SetUpPipesAndChats();
  void AddChatLine(const ChatLine& line);
  void SetUpStatusBar();
  void cShowGroupButtons();
  void cShowUserButtons();
  void cShowProfileButtons();
  void cShowChatButtons();
  void FillProfileCombo();
  void EnablePages();
  void cShowPage();
  std::string SelectedServerId() const;

  std::string folder_;
  std::vector<std::string> search_path_;
  // MyServers, MyCertificate and the log: the user's own (platform::UserDataFolder).
  std::string data_folder_;
  std::unique_ptr<Ui::TFMain> ui_;
  ConsoleLog log_;
  KeyStore keys_;
  ServerList servers_;
  ConsoleDirectory directory_;
  std::unique_ptr<ConsoleLink> link_;
  std::unique_ptr<ConsolePages> pages_;
  std::unique_ptr<ConsolePipes> pipes_;
  std::unique_ptr<ConsoleAccounts> accounts_;
  std::unique_ptr<ConsoleSettings> settings_;
  std::unique_ptr<ConsoleChats> chats_;
  QSortFilterProxyModel* pipes_sort_ = nullptr;
  QSortFilterProxyModel* chats_sort_ = nullptr;
  QMenu* pipes_menu_ = nullptr;         // PPipes
  std::string link_server_id_;
  QComboBox* server_combo_ = nullptr;   // CServ
  QComboBox* profile_combo_ = nullptr;  // CProfileItems
  QLabel* status_msg_ = nullptr;        // SStatusMsg
  QLabel* status_rsa_ = nullptr;        // SStatusRSA
  QLabel* status_version_ = nullptr;    // sStatusVersion
  QMenu* groups_menu_ = nullptr;        // PGroups
  QMenu* users_menu_ = nullptr;         // PUsers
  QWidget* security_msg_ = nullptr;
  LookProxy* groups_look_ = nullptr;
  LookProxy* groups_users_look_ = nullptr;
  LookProxy* users_look_ = nullptr;
  LookProxy* profile_look_ = nullptr;
  LookProxy* users_groups_look_ = nullptr;
  UserSortProxy* users_sort_ = nullptr;
  UserSortProxy* groups_users_sort_ = nullptr;
};

}  // namespace tavrel::console::ui
