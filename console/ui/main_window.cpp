/*
 * Builds and runs the console's main window. The constructor creates the link to the server,
 * registers a handler per incoming message that passes it to the page objects for pipes, directory
 * pages, accounts, settings and chats, and then builds the lists, menus and commands. Initialize
 * fills the server list and restores layout saved by closeEvent. Commands read the selection from
 * the views through their proxy models, open a dialog and, on acceptance, look their data up again
 * before acting, since the link may have delivered new records while the dialog was open. Whether
 * the link is approved decides which pages, bars and commands are available, and ShowConnect and
 * EnablePages apply it.
 */
#include "console/ui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolTip>
#include <QTreeWidget>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTextBrowser>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"
#include "platform/help_document.h"
#include "platform/user_data_folder.h"
#include "console/ui/accounts_dialog.h"
#include "console/ui/dialogs.h"
#include "console/ui/form_settings.h"
#include "console/ui/image_list.h"
#include "console/ui/pipe_windows.h"
#include "console/ui/settings_dialog.h"
#include "console/ui/user_dialog.h"
#include "platform/screen_reader_names.h"
#include "protocol/unique_id.h"
#include "ui_main_window.h"

// The pictures are in the console's library: registered once, before the first window.
static void RegisterConsoleResources() { Q_INIT_RESOURCE(console); }

namespace tavrel::console::ui {
namespace {

// The order must match the pages of PConsole and the side bar's children: ActivePage indexes this
// array by the page index, and ExecutePage selects side bar child i for kPages[i].
const char* const kPages[] = {"Pipes", "Groups", "Users", "Profiles", "Chats"};

// Shown as a tooltip on the pipes page's information picture, like the other hint texts below.
constexpr char kPipesHint[] =
    "Pipes are used to connect servers together across subnets, WANs and the Internet.  Pipes are real-time routing "
    "connections from the server they are created to another server.  To add a pipe, click and select add pipe.  "
    "Then double click on the entry to edit the pipe.  Provide a name or description for the pipe and specify the IP "
    "address of the other server.  To enable the pipe, select the pipe and click the disabled/enabled button.";
constexpr char kGroupsHint[] =
    "Groups provides a central way to manage and organize users.  To add a group simply right-click and select add "
    "group.  To add users to the group, drag and drop them from the user list below into the group.  Groups can be "
    "nested and organized at any level and users can be distributed across multiple groups to organize by location, "
    "department and center.";
constexpr char kGroupsUsersHint[] = "To add users to a group, simply drag them and drop them on the appropriate group above.";
constexpr char kUsersHint[] =
    "Users provides a complete list of users who have accounts on this server.  Click all servers to include users "
    "from other servers and locations.  Users from other locations appear in blue.  To delete a user or group of "
    "users, select the users and then right-click and click delete.  To change a users profile, select the users and "
    "then right-click and select set profile.";
constexpr char kProfilesHint[] =
    "Profiles provide a method where the system administrator can control the presentation of users and groups in "
    "the directory.\n\nYou start by adding a profile and providing a name.  Then you simply drag users and groups "
    "from the list below and drop them into the profile.  The profile is then assigned to a user or groups of users "
    "under the Users section by right-clicking on their name and selecting set profile.";
constexpr char kUsersGroupsHint[] =
    "To add a user to the profile simply drag and drop them into the profile above.  To add a group to the profile "
    "simply drag the group and drop it into the profile above.  All users who appear under the group will "
    "automatically be displayed to the profile.  Click the all servers option to show users and groups from other "
    "servers and locations.  Users from other servers and locations appear in blue.";

// Gives the first pane's share of the splitter as a whole percent. For example, sizes 180 and 820
// give 18. A splitter with no panes or no space gives 0, which SetPercent later rejects.
int Percent(const QSplitter* splitter) {
  const QList<int> sizes = splitter->sizes();
  int total = 0;
  for (int s : sizes) total += s;
  return total > 0 && !sizes.isEmpty() ? sizes.front() * 100 / total : 0;
}

void SetPercent(QSplitter* splitter, std::optional<std::int32_t> percent, int fallback) {
  // A stored value is used only when it lies strictly between 5 and 95, so a missing, collapsed or
  // saved-as-0 pane falls back to the given default.
  const int p = percent && *percent > 5 && *percent < 95 ? *percent : fallback;
  // The two sizes only set a ratio, which QSplitter scales to the space it has. For example, 18
  // gives 1800 and 8200.
  splitter->setSizes({p * 100, (100 - p) * 100});
}

}  // namespace

// Adds pictures and colour to a source model without changing its rows. Pictures come from the
// row's kImageRole position through SmallImage, and text turns blue for rows flagged kBlueRole and
// for remote users. All other roles pass through unchanged.
QVariant LookProxy::data(const QModelIndex& index, int role) const {
  if (role == Qt::DecorationRole) {
    // Only the first column carries a picture; the other columns get none even when the row has a
    // position.
    if (index.column() != 0) return {};
    const QVariant image = QIdentityProxyModel::data(index, kImageRole);
    return image.isValid() ? QVariant(SmallImage(image.toInt())) : QVariant();
  }
  if (role == Qt::ForegroundRole) {
    if (QIdentityProxyModel::data(index, PipeListModel::kBlueRole).toBool()) return QColor(Qt::blue);
    // A remote user turns blue only when the row's kind is kNodeUser, so other remote rows keep
    // the default colour.
    if (QIdentityProxyModel::data(index, kKindRole).toInt() == kNodeUser && QIdentityProxyModel::data(index, kRemoteRole).toBool()) {
      return QColor(Qt::blue);
    }
    return {};
  }
  return QIdentityProxyModel::data(index, role);
}

MainWindow::MainWindow(std::string folder, LinkSettings settings, QWidget* parent, std::vector<std::string> search_path)
    : QMainWindow(parent),
      folder_(std::move(folder)),
      search_path_(std::move(search_path)),
      data_folder_(platform::UserDataFolder(folder_, "TavrelCon")),
      ui_(std::make_unique<Ui::TFMain>()),
      log_(data_folder_),
      keys_(InFolder(data_folder_, "MyCertificate"), log_,
            [this](bool shown) {
              // The key manager calls this with true before it starts making a key and with false
              // when it is done.
              if (shown) {
                // Deleting any earlier notice first leaves at most one on screen.
                delete security_msg_;
                security_msg_ = new SecurityMsg(this, QString::fromLatin1(kSecurityNotice));
                security_msg_->show();
                // repaint() paints at once instead of waiting for the event loop, which the key
                // work may hold up.
                security_msg_->repaint();
                // Painted before the key is made (often inside the link's own read): no click,
                // close or further socket data is taken meanwhile.
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                                QEventLoop::ExcludeSocketNotifiers);
              } else if (security_msg_ != nullptr) {
                security_msg_->close();
                // The notice is closed now but deleted from the event loop. The cleared pointer
                // tells a later call that no notice is showing.
                security_msg_->deleteLater();
                security_msg_ = nullptr;
              }
            }),
      servers_(InFolder(data_folder_, "MyServers"), log_) {
  // Must come before setupUi and ProgramIcon, which read pictures from these resources.
  RegisterConsoleResources();
  ui_->setupUi(this);
  setWindowTitle("Tavrel Server Console");
  setWindowIcon(ProgramIcon());
  // The link is created only after the interface exists. The window is passed both as a reference
  // and as the Qt parent.
  link_ = std::make_unique<ConsoleLink>(settings, keys_, log_, *this, this);
  // The page objects send through this lambda, which reads link_ each time it runs.
  pages_ = std::make_unique<ConsolePages>(directory_, log_, [this](const TaggedRecord& r) { link_->Send(r); }, this);
  link_->SetHandler(msg::kUsersGroupsSet, [this](TaggedRecord& r) {
    // The wait cursor covers the rebuild of users and groups that the message starts, and is
    // restored once the rebuild returns.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    pages_->cInUsersGroupsSet(r);
    QApplication::restoreOverrideCursor();
  });
  link_->SetHandler(msg::kProfilesSet, [this](TaggedRecord& r) { pages_->cInProfilesSet(r); });
  // One send lambda serves the pipes, accounts, settings and chats objects.
  auto send = [this](const TaggedRecord& r) { link_->Send(r); };
  pipes_ = std::make_unique<ConsolePipes>(log_, send, this);
  accounts_ = std::make_unique<ConsoleAccounts>(log_, send, this);
  settings_ = std::make_unique<ConsoleSettings>(log_, send, this);
  chats_ = std::make_unique<ConsoleChats>(directory_, log_, send, this);
  link_->SetHandler(msg::kSettingSet, [this](TaggedRecord& r) { settings_->cInSettingSet(r); });
  // The connected look is drawn when the system accounts arrive.
  link_->SetHandler(msg::kAccountsSet, [this](TaggedRecord& r) {
    accounts_->cInAccountsSet(r);
    ShowConnect();
  });
  link_->SetHandler(msg::kPipeSet, [this](TaggedRecord& r) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Painting is held off while the whole list is rebuilt, so the view is drawn once at the end
    // and not once per row.
    ui_->TPipes->setUpdatesEnabled(false);
    pipes_->cInPipeSet(r);
    ui_->TPipes->setUpdatesEnabled(true);
    QApplication::restoreOverrideCursor();
  });
  link_->SetHandler(msg::kPipeGraphTraffic, [this](TaggedRecord& r) { pipes_->cInGraphTrafficPipe(r); });
  link_->SetHandler(msg::kChatsSet, [this](TaggedRecord& r) { chats_->sInChatsSet(r); });
  link_->SetHandler(msg::kChatContentSet, [this](TaggedRecord& r) { chats_->cInChatContentSet(r); });
  // Order matters. SetUpLists needs pages_'s models and SetUpPipesAndChats needs pipes_ and
  // chats_. Names are given after every part exists, and Initialize comes last because it fills
  // the server box and restores list layouts that need their models set.
  SetUpStatusBar();
  SetUpLists();
  SetUpPipesAndChats();
  NameUnnamedParts(*this);
  Initialize();
}

MainWindow::~MainWindow() {
  // Graph windows are children that use the pipes list: they go before the list does.
  qDeleteAll(findChildren<GraphWindow*>(Qt::FindDirectChildrenOnly));
}

void MainWindow::SetUpStatusBar() {
  // The message label takes the spare width (stretch 1); the security picture and server version
  // sit at the right with fixed widths.
  status_msg_ = new QLabel(this);
  status_msg_->setObjectName("SStatusMsg");
  status_rsa_ = new QLabel(this);
  status_rsa_->setObjectName("SStatusRSA");
  status_rsa_->setFixedWidth(20);
  status_rsa_->setAccessibleName("Security");  // a picture only
  status_version_ = new QLabel(this);
  status_version_->setObjectName("sStatusVersion");
  status_version_->setFixedWidth(173);
  statusBar()->addWidget(status_msg_, 1);
  statusBar()->addPermanentWidget(status_rsa_);
  statusBar()->addPermanentWidget(status_version_);
}

void MainWindow::SetUpLists() {
  Ui::TFMain& u = *ui_;
  // The server bar.
  server_combo_ = new QComboBox(this);
  server_combo_->setObjectName("CServ");
  server_combo_->setAccessibleName("Server");
  server_combo_->setFixedWidth(140);
  // Placed in the server toolbar just before the Connect action.
  u.TServers->insertWidget(u.BServersConnect, server_combo_);
  u.BServersConnect->setIcon(SmallImage(kImageServer));
  u.BSettings->setIcon(SmallImage(22));
  u.BAccounts->setIcon(SmallImage(0));
  profile_combo_ = new QComboBox(this);
  profile_combo_->setObjectName("CProfileItems");
  profile_combo_->setAccessibleName("Profile");
  profile_combo_->setFixedWidth(155);
  // The profile box goes before the first action of the profiles bar.
  u.TProfilesBar->insertWidget(u.TProfilesBar->actions().value(0), profile_combo_);
  u.BGroupsAdd->setIcon(SmallImage(1));
  u.BGroupsRootAdd->setIcon(SmallImage(kImageRootGroup));
  u.BUsersAdd->setIcon(SmallImage(0));
  u.BUsersEdit->setIcon(SmallImage(6));
  u.BUsersProfile->setIcon(SmallImage(kImageProfile));
  u.BProfilesAdd->setIcon(SmallImage(kImageProfile));

  // The side bar: one group, "Console", with the five pages.
  auto* group = new QTreeWidgetItem(u.SBMain, QStringList{"Console"});
  // The group item is enabled but not selectable. It carries no page name, so a click on it is
  // ignored by the handler below.
  group->setFlags(Qt::ItemIsEnabled);
  QFont bold = group->font(0);
  bold.setBold(true);
  group->setFont(0, bold);
  for (const char* page : kPages) {
    auto* item = new QTreeWidgetItem(group, QStringList{page});
    item->setIcon(0, LargeImage(page));
    // The page name is stored with the item and read back when it is clicked.
    item->setData(0, Qt::UserRole, QString::fromLatin1(page));
  }
  u.SBMain->expandAll();
  u.SBMain->setIndentation(8);
  connect(u.SBMain, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    const QString page = item->data(0, Qt::UserRole).toString();
    // A click rebuilds the page from the directory, whereas the start-up call in Initialize does
    // not.
    if (!page.isEmpty()) ExecutePage(page, true);
  });

  // The models behind the lists.
  auto look = [this](QAbstractItemModel* source) {
    auto* proxy = new LookProxy(this);
    proxy->setSourceModel(source);
    return proxy;
  };
  groups_look_ = look(&pages_->groups_tree());
  u.TGroups1->setModel(groups_look_);
  u.TGroups1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The sort proxy is also kept in a member so that the copy button can pass it to CopyText.
  groups_users_sort_ = new UserSortProxy(this);
  groups_users_sort_->setSourceModel(&pages_->groups_users());
  groups_users_look_ = look(groups_users_sort_);
  u.TUsers1->setModel(groups_users_look_);
  // Users can be dragged out of this list, toward groups and profiles as the hints describe, but
  // nothing can be dropped on it.
  u.TUsers1->setAcceptDrops(false);
  u.TUsers1->setDragDropMode(QAbstractItemView::DragOnly);
  u.TUsers1->sortByColumn(kColIdentity, Qt::AscendingOrder);
  users_sort_ = new UserSortProxy(this);
  users_sort_->setSourceModel(&pages_->users());
  users_look_ = look(users_sort_);
  u.TUsers->setModel(users_look_);
  u.TUsers->setAcceptDrops(false);
  u.TUsers->setDragDropMode(QAbstractItemView::DragOnly);
  u.TUsers->sortByColumn(kColIdentity, Qt::AscendingOrder);
  profile_look_ = look(&pages_->profile_tree());
  u.TProfile->setModel(profile_look_);
  u.TProfile->setEditTriggers(QAbstractItemView::NoEditTriggers);
  users_groups_look_ = look(&pages_->users_groups());
  u.TUsersGroups->setModel(users_groups_look_);
  u.TUsersGroups->setDragDropMode(QAbstractItemView::DragOnly);
  u.TUsersGroups->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Both user lists get the same movable columns and starting widths; a saved header layout
  // restored in Initialize replaces these widths.
  for (QTreeView* list : {u.TUsers, u.TUsers1}) {
    list->header()->setSectionsMovable(true);
    list->setColumnWidth(kColIdentity, 150);
    list->setColumnWidth(kColProfile, 90);
    list->setColumnWidth(kColLastLogon, 200);
  }
  // The filter goes on both the view and its viewport: Delete key presses reach the view, while
  // context menu events reach the viewport, and eventFilter tests for each.
  for (QTreeView* list : {u.TGroups1, u.TProfile, u.TUsersGroups, u.TUsers, u.TUsers1}) {
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
  }
  // Trees show themselves open.
  connect(&pages_->groups_tree(), &QAbstractItemModel::modelReset, u.TGroups1, &QTreeView::expandAll);
  connect(&pages_->profile_tree(), &QAbstractItemModel::modelReset, u.TProfile, &QTreeView::expandAll);
  connect(&pages_->profile_tree(), &QAbstractItemModel::rowsInserted, u.TProfile, &QTreeView::expandAll);
  connect(&pages_->users_groups(), &QAbstractItemModel::modelReset, u.TUsersGroups, &QTreeView::expandAll);

  // Hints.
  const std::pair<QLabel*, const char*> hints[] = {{u.IGroupsInfo, kGroupsHint},     {u.IGroupsUsersInfo, kGroupsUsersHint},
                                                   {u.IUsersInfo, kUsersHint},       {u.IProfilesInfo, kProfilesHint},
                                                   {u.IUsersGroupsInfo, kUsersGroupsHint}};
  for (const auto& [label, text] : hints) {
    // Rendered at the label's own pixel ratio so that the 16x16 picture stays sharp on a dense
    // screen.
    label->setPixmap(SmallImage(kImageInfo).pixmap(QSize(16, 16), label->devicePixelRatioF()));
    label->setToolTip(QString::fromLatin1(text));
    // Tooltips stay up for 30 seconds, long enough to read the longer hints.
    label->setToolTipDuration(30000);
  }
  u.IPipesInfo->setPixmap(SmallImage(kImageInfo).pixmap(QSize(16, 16), u.IPipesInfo->devicePixelRatioF()));
  u.IPipesInfo->setToolTip(QString::fromLatin1(kPipesHint));
  u.IPipesInfo->setToolTipDuration(30000);
  // The chats page's information picture gets no hint text.
  u.IChatsInfo->setPixmap(SmallImage(kImageInfo).pixmap(QSize(16, 16), u.IChatsInfo->devicePixelRatioF()));
  for (QFrame* header : {u.HPipes, u.HGroups, u.HGroupsUsers, u.HUsers, u.HProfiles, u.HUsersGroups, u.HChats, u.HContent}) {
    // Each page header uses the Midlight background and narrow margins.
    header->setBackgroundRole(QPalette::Midlight);
    header->layout()->setContentsMargins(6, 2, 6, 2);
  }

  // Pop-up menus.
  groups_menu_ = new QMenu(this);
  groups_menu_->setObjectName("PGroups");
  groups_menu_->addActions({u.BGroupsAdd, u.BGroupsRootAdd, u.BGroupsRename});
  groups_menu_->addSeparator();
  groups_menu_->addAction(u.BGroupsDelete);
  users_menu_ = new QMenu(this);
  users_menu_->setObjectName("PUsers");
  users_menu_->addActions({u.BUsersAdd, u.BUsersEdit, u.BUsersDelete});
  users_menu_->addSeparator();
  users_menu_->addAction(u.BUsersProfile);

  // Commands.
  connect(u.MMAddServer, &QAction::triggered, this, [this] { BServersAddClick(); });
  connect(u.MMEditServer, &QAction::triggered, this, &MainWindow::BServersEditClick);
  connect(u.MMDeleteServer, &QAction::triggered, this, &MainWindow::BServersDeleteClick);
  connect(u.BServersConnect, &QAction::triggered, this, &MainWindow::BServersConnectClick);
  // Choosing another server while connected reconnects at once; while disconnected the choice
  // waits for Connect.
  connect(server_combo_, &QComboBox::activated, this, [this] {
    if (link_->Connected()) cConnectSelectedServer();
  });
  connect(u.MMRefresh, &QAction::triggered, this, &MainWindow::MMRefreshClick);
  connect(u.MMExit, &QAction::triggered, this, &QWidget::close);
  connect(u.MMAbout, &QAction::triggered, this, [this] {
    auto* splash = new SplashDialog(this);
    splash->SetVersion("Version: " + QString::fromStdString(GetVersion()));
    OpenDialog(splash, [](QDialog&) {});
  });
  connect(u.MMOverview, &QAction::triggered, this, &MainWindow::MMOverviewClick);
  // Uses the platform's standard help key.
  u.MMContents->setShortcut(QKeySequence::HelpContents);
  // A lambda so that the default help topic is used.
  connect(u.MMContents, &QAction::triggered, this, [this] { MMContentsClick(); });
  connect(u.BGroupsAdd, &QAction::triggered, this, [this] {
    const auto nodes = SelectedNodes(ui_->TGroups1, pages_->groups_tree());
    // The new group goes under the first selected node, or is given no parent node when nothing is
    // selected.
    pages_->cGroupsAddNode(false, nodes.empty() ? nullptr : nodes.front());
  });
  connect(u.BGroupsRootAdd, &QAction::triggered, this, [this] { pages_->cGroupsAddNode(true, nullptr); });
  connect(u.BGroupsRename, &QAction::triggered, this, [this] {
    const QModelIndex current = ui_->TGroups1->currentIndex();
    // Editing is turned off for this tree, so renaming happens only here and through
    // editNodeRequested, both by opening the editor on purpose.
    if (current.isValid()) ui_->TGroups1->edit(current);
  });
  connect(u.BGroupsDelete, &QAction::triggered, this, &MainWindow::BGroupsDeleteClick);
  connect(pages_.get(), &ConsolePages::editNodeRequested, this, [this](TreeNode* node) {
    // The node's index is mapped through the one LookProxy to reach the view. The node is then
    // made the only current row, scrolled into view and opened for its name.
    const QModelIndex index = groups_look_->mapFromSource(pages_->groups_tree().IndexOf(node));
    ui_->TGroups1->clearSelection();
    ui_->TGroups1->setCurrentIndex(index);
    ui_->TGroups1->scrollTo(index);
    ui_->TGroups1->edit(index);
    cShowGroupButtons();
  });
  connect(u.BUsersAdd, &QAction::triggered, this, &MainWindow::BUsersAddClick);
  connect(u.BUsersEdit, &QAction::triggered, this, &MainWindow::BUsersEditClick);
  connect(u.BUsersDelete, &QAction::triggered, this, &MainWindow::BUsersDeleteClick);
  connect(u.BUsersProfile, &QAction::triggered, this, &MainWindow::BUsersProfileClick);
  connect(u.TUsers, &QTreeView::doubleClicked, this, &MainWindow::BUsersEditClick);
  connect(u.BProfilesAdd, &QAction::triggered, this, &MainWindow::BProfilesAddClick);
  connect(u.BProfilesEdit, &QAction::triggered, this, &MainWindow::BProfilesEditClick);
  connect(u.BProfilesDelete, &QAction::triggered, this, &MainWindow::BProfilesDeleteClick);
  connect(profile_combo_, &QComboBox::activated, this, [this](int index) {
    // Each entry's data is the profile's RID, which opens that profile.
    if (index >= 0) pages_->OpenProfile(profile_combo_->itemData(index).toString().toStdString());
  });
  connect(u.CUsersLocal, &QCheckBox::clicked, this, [this](bool checked) {
    // The local flag is set directly and the list rebuilt; the remote box has its own method in
    // ConsolePages.
    pages_->users_local = checked;
    pages_->cShowUsers();
  });
  connect(u.CUsersRemote, &QCheckBox::clicked, this, [this](bool checked) { pages_->UsersRemoteClicked(checked); });
  connect(u.CUsersLocalP, &QCheckBox::clicked, this, [this](bool checked) {
    pages_->profiles_local = checked;
    pages_->cShowProfiles();
  });
  connect(u.CUsersRemoteP, &QCheckBox::clicked, this, [this](bool checked) { pages_->ProfilesRemoteClicked(checked); });
  connect(u.BGroupsCopy, &QPushButton::clicked, this, [this] {
    // The copy is made from the sort proxy.
    QApplication::clipboard()->setText(pages_->groups_users().CopyText(groups_users_sort_));
  });
  connect(u.BUsersCopy, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(pages_->users().CopyText(users_sort_));
  });
  connect(u.TGroups1->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { cShowGroupButtons(); });
  connect(u.TUsers->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { cShowUserButtons(); });
  connect(pages_.get(), &ConsolePages::statusText, this, [this](const QString& text) { cStatus(text.toStdString()); });
  connect(pages_.get(), &ConsolePages::pagesEnabledChanged, this, &MainWindow::EnablePages);
  connect(pages_.get(), &ConsolePages::profilesChanged, this, &MainWindow::FillProfileCombo);
  connect(pages_.get(), &ConsolePages::showPageRequested, this, &MainWindow::cShowPage);
  // A reset model loses its selection, so the user buttons are recomputed.
  connect(&pages_->users(), &QAbstractItemModel::modelReset, this, [this] { cShowUserButtons(); });
  // A profile opened, emptied or deleted: Edit and Delete follow whether one is open.
  connect(&pages_->profile_tree(), &QAbstractItemModel::modelReset, this, [this] { cShowProfileButtons(); });
}

void MainWindow::Initialize() {
  cInitScreenFonts();
  servers_.CreateTDServer();
  servers_.RefreshTDServers();
  cShowServers();
  // The saved index is used only if it still points inside the box; otherwise cShowServers' choice
  // of the first server stands.
  const auto tag = UserSettings().ReadInteger(kConsoleKey, "CServ.Tag");
  if (tag && *tag >= 0 && *tag < server_combo_->count()) server_combo_->setCurrentIndex(*tag);
  RestorePlace(*this, kConsoleKey, true);
  // Defaults used when nothing usable is stored: the side bar gets 18 per cent, and the groups,
  // profiles and chats splitters get 55, 45 and 50.
  SetPercent(ui_->SPMain, UserSettings().ReadInteger(kConsoleKey, "SPMain.Percent"), 18);
  SetPercent(ui_->SPGroups, UserSettings().ReadInteger(kConsoleKey, "SPGroups.Percent"), 55);
  SetPercent(ui_->SPProfiles, UserSettings().ReadInteger(kConsoleKey, "SPProfiles.Percent"), 45);
  SetPercent(ui_->SPChats, UserSettings().ReadInteger(kConsoleKey, "SPChats.Percent"), 50);
  for (QTreeView* list : {ui_->TUsers, ui_->TUsers1, ui_->TProfile, ui_->TUsersGroups, ui_->TGroups1, ui_->TPipes, ui_->TChats}) {
    // Each list's header layout is stored in binary under "FMain\" plus the list's object name. A
    // list with nothing stored keeps the widths set up earlier.
    if (const auto state = UserSettings().ReadBinary(FormKey("FMain\\" + list->objectName().toStdString()), "Layout")) {
      list->header()->restoreState(QByteArray::fromStdString(*state));
    }
  }
  // The overview command is shown only when its program can be found.
  ui_->MMOverview->setVisible(!OverviewProgram(folder_, search_path_).empty());
  // Selects the first page in the side bar and shows the pipes page without rebuilding.
  ui_->SBMain->setCurrentItem(ui_->SBMain->topLevelItem(0)->child(0));
  ExecutePage("Pipes", false);
  // Applies the look that fits the link's current state.
  ShowConnect();
  cStatus("Console Version: (" + GetVersion() + ")");
}

std::vector<std::string> SearchPath() {
  std::vector<std::string> folders;
  // Splits PATH on the platform's list separator and drops empty entries.
  for (const QString& folder : qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts))
    folders.push_back(folder.toStdString());
  return folders;
}

std::string OverviewProgram(const std::string& folder, const std::vector<std::string>& search_path) {
  // Installed beside the console (in its "Overview" folder or with it), in the build tree
  // beside the server programs, or wherever the search path finds it.
  const QDir program(QString::fromStdString(folder));
  // Candidates are tried in this order and the first that passes wins; cleanPath turns the
  // "../server" form into a plain path.
  for (const QString& candidate : {program.filePath("Overview/TavrelSP"), program.filePath("TavrelSP"),
                                   program.filePath("../server/TavrelSP")}) {
    const QFileInfo file(candidate);
    // Only from a folder nobody else may write: another user's program would run as this one.
    if (file.isFile() && file.isExecutable() && platform::IsTrustedFolder(file.absolutePath().toStdString()))
      return QDir::cleanPath(file.absoluteFilePath()).toStdString();
  }
  QStringList folders;
  for (const std::string& entry : search_path) folders.push_back(QString::fromStdString(entry));
  // An empty list would mean $PATH to Qt.
  if (folders.isEmpty()) return {};
  // Gives an empty string when no folder in the list holds the program.
  return QStandardPaths::findExecutable("TavrelSP", folders).toStdString();
}

void MainWindow::MMOverviewClick() {
  Guarded(log_, "MMOverviewClick", [&] {
    const std::string show = OverviewProgram(folder_, search_path_);
    // Nothing happens when the program cannot be found.
    if (show.empty()) return;
    // The show starts in the "Overview" folder when there is one, else in its own folder.
    const QString overview = QString::fromStdString(InFolder(folder_, "Overview"));
    const QString folder = QFileInfo(overview).isDir() ? overview : QFileInfo(QString::fromStdString(show)).absolutePath();
    // startDetached leaves the program running on its own, independent of the console. A failed
    // start is thrown inside Guarded as an error naming the program's path.
    if (!QProcess::startDetached(QString::fromStdString(show), {}, folder)) {
      throw std::runtime_error("The overview program could not be started: " + show);
    }
  });
}

void MainWindow::MMContentsClick(std::string_view topic) {
  // Watched: a help that is missing, or a desktop without a browser, is said rather than passed
  // over in silence.
  Guarded(log_, "MMContentsClick", [&] {
    // When opening help fails, the callback writes the text to the log and shows it to the user.
    platform::OpenHelpWatched(folder_, kHelpFileName, topic, this, [this](const QString& text) {
      log_.cWriteLog(text.toStdString());
      ShowMessage(text.toStdString());
    });
  });
}

void MainWindow::AddHelp(QWidget& window, const char* topic) {
  // The topic pointer is kept in the shortcut's lambda; every caller in this file passes a string
  // literal.
  platform::AddHelpKey(window, [this, topic] { MMContentsClick(topic); });
}

void MainWindow::cInitScreenFonts() {
  // Tahoma when installed, else MS Sans Serif, both at 8 points.
  const QString family = QFontDatabase::families().contains("Tahoma") ? QStringLiteral("Tahoma") : QStringLiteral("MS Sans Serif");
  QFont font(family, 8);
  // Where neither face is installed the system's sans face stands in, at the same size.
  if (!QFontDatabase::families().contains(family)) font = QFont(QApplication::font().family(), 8);
  setFont(font);
}

void MainWindow::cShowServers() {
  server_combo_->clear();
  for (const auto& entry : servers_.entries()) {
    // Each entry shows the server's Identity and stores its ID, which SelectedServerId and
    // findData use.
    server_combo_->addItem(SmallImage(kImageServer), QString::fromStdString(entry->Identity), QString::fromStdString(entry->ID));
  }
  // The first server is selected after a refill; Initialize may then restore the saved index.
  if (server_combo_->count() > 0) server_combo_->setCurrentIndex(0);
}

std::string MainWindow::SelectedServerId() const {
  const int index = server_combo_->currentIndex();
  // An empty ID means no server is selected, and SearchServer is then expected to find nothing.
  if (index < 0 || index >= server_combo_->count()) return {};
  return server_combo_->itemData(index).toString().toStdString();
}

void MainWindow::SelectServer(const std::string& id) {
  const int index = server_combo_->findData(QString::fromStdString(id));
  // An ID that is not in the box leaves the selection as it is.
  if (index >= 0) server_combo_->setCurrentIndex(index);
}

void MainWindow::cConnectSelectedServer() {
  Guarded(log_, "cConnectSelectedServer", [&] {
    const TServer* entry = servers_.SearchServer(SelectedServerId());
    if (entry == nullptr) return;
    // Any earlier link is closed before the new one opens.
    link_->Close();
    // Recorded before Open so that AcceptServerKey can find this entry when the server offers its
    // key.
    link_server_id_ = entry->ID;
    const int port = cServerPort(entry->IP);
    // When cServerPort gives 0, the default console port is used.
    link_->Open(cServerHost(entry->IP), static_cast<std::uint16_t>(port != 0 ? port : kDefaultConsolePort));
  });
}

void MainWindow::BServersConnectClick() {
  Guarded(log_, "BServersConnectClick", [&] {
    // The button toggles. A link that is connected, or anywhere between disconnected and
    // connected, is closed rather than opened again.
    if (link_->Connected() || link_->state() != ConsoleLink::State::kDisconnected) {
      link_->Close();
      return;
    }
    // Without a server the new one is asked for first, and connected to once added.
    if (server_combo_->count() == 0) return BServersAddClick([this] { cConnectSelectedServer(); });
    cConnectSelectedServer();
  });
}

void MainWindow::BServersAddClick(std::function<void()> added) {
  Guarded(log_, "BServersAddClick", [&] {
    auto* dialog = new ServerDialog(this);
    AddHelp(*dialog, "servers");
    // The callback runs only when the dialog is accepted; `added` is moved in so it can run after
    // this method has returned.
    dialog->Open([this, dialog, added = std::move(added)] {
      Guarded(log_, "BServersAddClick", [&] {
        const std::string id = CreateUniqueID();
        // Without a new ID no entry is made and `added` does not run.
        if (id.empty()) return;
        TServer& entry = servers_.AddServer(id);
        entry.Identity = dialog->name();
        entry.IP = dialog->address();
        // Saved before being shown so that the stored list and the box agree.
        servers_.SaveServer(id);
        server_combo_->addItem(SmallImage(kImageServer), QString::fromStdString(entry.Identity),
                               QString::fromStdString(id));
        // The new server is selected, so an `added` step that connects goes to it.
        server_combo_->setCurrentIndex(server_combo_->count() - 1);
        if (added) added();
      });
    });
  });
}

void MainWindow::BServersEditClick() {
  Guarded(log_, "BServersEditClick", [&] {
    const std::string id = SelectedServerId();
    const TServer* entry = servers_.SearchServer(id);
    if (entry == nullptr) return;
    auto* dialog = new ServerDialog(this);
    AddHelp(*dialog, "servers");
    dialog->Fill(entry->Identity, entry->IP);
    dialog->Open([this, dialog, id] {
      Guarded(log_, "BServersEditClick", [&] {
        // Looked up again: the list may have changed while the dialog was open.
        TServer* changed = servers_.SearchServer(id);
        if (changed == nullptr) return;
        if (changed->IP != dialog->address()) changed->KeyPin.clear();  // another machine: its key is learnt anew
        changed->Identity = dialog->name();
        changed->IP = dialog->address();
        servers_.SaveServer(id);
        // The box's text is updated by ID, since its position may have changed while the dialog
        // was open.
        const int index = server_combo_->findData(QString::fromStdString(id));
        if (index >= 0) server_combo_->setItemText(index, QString::fromStdString(changed->Identity));
      });
    });
  });
}

void MainWindow::BServersDeleteClick() {
  Guarded(log_, "BServersDeleteClick", [&] {
    const std::string id = SelectedServerId();
    // Checked once before asking and again after confirmation, because the entry may have gone
    // meanwhile.
    if (servers_.SearchServer(id) == nullptr) return;
    Confirm(this, "Are you sure you want to delete this server?", [this, id] {
      if (servers_.SearchServer(id) == nullptr) return;
      servers_.DeleteRow(id);
      servers_.DeleteServer(id);
      const int index = server_combo_->findData(QString::fromStdString(id));
      if (index >= 0) server_combo_->removeItem(index);
      // After removal the first remaining server is selected, if any.
      if (server_combo_->count() > 0) server_combo_->setCurrentIndex(0);
    });
  });
}

void MainWindow::AskLogon(bool refused,
                          std::function<void(std::optional<std::pair<std::string, std::string>>)> answered) {
  // `refused` is passed to the dialog before it opens.
  auto* dialog = new LogonDialog(this);
  dialog->SetRefused(refused);
  AddHelp(*dialog, "logon");
  OpenDialog(dialog, [dialog, answered = std::move(answered)](QDialog&) {
    // A cancelled dialog answers with nothing; an accepted one answers with the account and
    // password pair.
    if (dialog->result() != QDialog::Accepted) return answered(std::nullopt);
    answered(std::make_pair(dialog->account(), dialog->password()));
  });
}

void MainWindow::ShowMessage(const std::string& text) {
  auto* box = new QMessageBox(QMessageBox::Information, windowTitle(), QString(), QMessageBox::Ok, this);
  // The server's words as they stand: as rich text a picture it names would be read from this
  // computer's files.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(text));
  // FitTitle is applied to the box before it opens.
  FitTitle(*box);
  OpenDialog(box, [](QDialog&) {});
}

void MainWindow::AcceptServerKey(const std::string& fingerprint, std::function<void(bool accepted)> answered) {
  // The key is checked against the entry of the server the link was opened to, recorded in
  // cConnectSelectedServer.
  TServer* entry = servers_.SearchServer(link_server_id_);
  if (entry == nullptr) return answered(false);
  // The outcomes are as follows. No entry refuses. A fingerprint equal to the pin is accepted. An
  // empty pin takes the offered fingerprint, saves it and is accepted. Any other combination is
  // asked about below.
  if (entry->KeyPin == fingerprint) return answered(true);  // the pinned key, or none pinned and none offered
  if (entry->KeyPin.empty()) {
    entry->KeyPin = fingerprint;
    servers_.SaveServer(entry->ID);
    return answered(true);
  }
  // A pinned entry meets another key or none at all; without a key the account and password
  // would travel under the fixed key that anyone can undo.
  const bool withdrawn = fingerprint.empty();
  log_.cWriteLog("Security: " + std::string(withdrawn ? "server " + entry->Identity + " offered no key, though its entry holds one."
                                                      : "the key of server " + entry->Identity + " has changed."));
  auto* confirm = new ConfirmDialog(this, false);
  confirm->Open(
      withdrawn ? "WARNING: this server no longer offers its security key, so the account and password would be "
                  "sent without protection.  Someone may be impersonating the server, or its encryption setting "
                  "may have been changed.\n\nConnect without a security key?"
                : "WARNING: the security key of this server has changed since the last connection.  Someone may be "
                  "impersonating the server, or it may have been reinstalled.\n\nTrust the new key and connect?",
      [this, fingerprint, server = link_server_id_, answered = std::move(answered)](int answer) {
        // The entry is looked up again: other commands ran while the question waited.
        TServer* asked = servers_.SearchServer(server);
        // Refused when the answer is not yes, when the entry was deleted, or when the link has
        // since been opened to another server.
        if (answer != kYes || asked == nullptr || server != link_server_id_) return answered(false);
        // Accepted: the entry now holds what the server offered (no pin when it offered no key).
        asked->KeyPin = fingerprint;
        servers_.SaveServer(asked->ID);
        answered(true);
      });
}

void MainWindow::cStatus(const std::string& text) { status_msg_->setText(QString::fromStdString(text)); }

void MainWindow::ShowSecure(bool secure) {
  // The padlock is shown only on a secure link, at the label's pixel ratio; otherwise the picture
  // and tooltip are cleared.
  status_rsa_->setPixmap(secure ? SmallImage(kImageSecure).pixmap(QSize(16, 16), status_rsa_->devicePixelRatioF()) : QPixmap());
  status_rsa_->setToolTip(secure ? QStringLiteral("Secure link") : QString());
}

void MainWindow::ShowServerVersion(const std::string& text) { status_version_->setText(QString::fromStdString(text)); }

void MainWindow::ShowConnect() {
  Ui::TFMain& u = *ui_;
  // Only an approved link counts as connected here. An open link that is not yet approved still
  // shows Connect.
  const bool connected = link_->approved();
  u.BServersConnect->setText(connected ? "Disconnect" : "Connect");
  u.BSettings->setVisible(connected);
  u.BAccounts->setVisible(connected);
  u.MMSettings->setEnabled(connected);
  u.MMAccounts->setEnabled(connected);
  if (!connected) {
    // When disconnected, every toolbar is hidden, the user filters go back to local only, and each
    // page object drops what it held from the last server.
    for (QToolBar* bar : {u.TPipesBar, u.TGroupsBar, u.TProfilesBar, u.TUsersBar}) bar->hide();
    u.CUsersLocal->setChecked(true);
    u.CUsersRemote->setChecked(false);
    u.CUsersLocalP->setChecked(true);
    u.CUsersRemoteP->setChecked(false);
    pages_->Reset();
    pipes_->Reset();
    accounts_->cClearAccounts();
    settings_->Reset();
    chats_->Reset();
    status_version_->clear();
    status_msg_->clear();  // nothing of the last server stays on view
  }
  // Runs in both cases, so the pages follow the new state.
  EnablePages();
}

void MainWindow::EnablePages() {
  Ui::TFMain& u = *ui_;
  const bool approved = link_->approved();
  // A page is usable only with an approved link and when its own object allows it.
  u.PIPipes->setEnabled(approved && pipes_->enabled());
  u.SPChats->setEnabled(approved && chats_->enabled());
  u.SPGroups->setEnabled(approved && pages_->groups_enabled());
  u.PIUsers->setEnabled(approved && pages_->users_enabled());
  u.SPProfiles->setEnabled(approved && pages_->profiles_enabled());
}

QString MainWindow::ActivePage() const {
  const int index = ui_->PConsole->currentIndex();
  // PConsole's index picks the name from kPages; an index outside 0 to 4 gives an empty name,
  // which matches no page in ExecutePage.
  return index >= 0 && index < 5 ? QString::fromLatin1(kPages[index]) : QString();
}

void MainWindow::ExecutePage(const QString& name, bool rebuild) {
  Ui::TFMain& u = *ui_;
  // Updates are off while the bars and the stacked page change, so the switch is painted once.
  setUpdatesEnabled(false);
  // Every bar is hidden first, then only the chosen page's bar is shown. The pipes and chats bars
  // appear only on an approved link, while the other bars always do.
  for (QToolBar* bar : {u.TPipesBar, u.TGroupsBar, u.TProfilesBar, u.TUsersBar, u.TChatsBar}) bar->hide();
  if (name == "Pipes") {
    u.TPipesBar->setVisible(link_->approved());
    u.PConsole->setCurrentWidget(u.TBPipes);
    cShowPipeButtons();
  } else if (name == "Groups") {
    if (rebuild) pages_->cShowGroups();
    u.TGroupsBar->show();
    u.PConsole->setCurrentWidget(u.TBGroups);
    cShowGroupButtons();
  } else if (name == "Users") {
    if (rebuild) pages_->cShowUsers();
    u.TUsersBar->show();
    u.PConsole->setCurrentWidget(u.TBUsers);
    cShowUserButtons();
  } else if (name == "Profiles") {
    if (rebuild) pages_->cShowProfiles();
    u.PConsole->setCurrentWidget(u.TBProfiles);
    u.TProfilesBar->show();
    cShowProfileButtons();
  } else if (name == "Chats") {
    if (rebuild) {
      Guarded(log_, "cShowChats", [&] {
        u.RChat->clear();
        chats_->model().cShowChats();
        // Re-sorting after the rebuild keeps the order the user chose by clicking a column.
        if (chats_->model().rowCount() > 0) chats_sort_->sort(chats_sort_->sortColumn(), chats_sort_->sortOrder());
      });
    }
    u.PConsole->setCurrentWidget(u.TBChats);
    u.TChatsBar->setVisible(link_->approved());
    cShowChatButtons();
  }
  for (int i = 0; i < 5; ++i) {
    // Keeps the side bar's selection in step when a page is shown by code rather than by a click.
    if (name == kPages[i]) u.SBMain->setCurrentItem(u.SBMain->topLevelItem(0)->child(i));
  }
  setUpdatesEnabled(true);
}

void MainWindow::cShowPage() { ExecutePage(ActivePage(), true); }

void MainWindow::cShowGroupButtons() {
  Ui::TFMain& u = *ui_;
  u.BGroupsAdd->setEnabled(false);
  u.BGroupsDelete->setEnabled(false);
  u.BGroupsRename->setEnabled(false);
  // Adding a top-level group is always allowed. With a selection, Delete is allowed, while Add and
  // Rename are allowed only when the first selected node is a group.
  u.BGroupsRootAdd->setEnabled(true);
  const auto nodes = SelectedNodes(u.TGroups1, pages_->groups_tree());
  if (nodes.empty()) return;
  const bool group = nodes.front()->kind == kNodeGroup;
  u.BGroupsAdd->setEnabled(group);
  u.BGroupsRename->setEnabled(group);
  u.BGroupsDelete->setEnabled(true);
}

void MainWindow::cShowProfileButtons() {
  // Edit and Delete need the current profile to exist in the directory.
  const bool open = directory_.SearchProfile(pages_->current_profile()) != nullptr;
  ui_->BProfilesEdit->setEnabled(open);
  ui_->BProfilesDelete->setEnabled(open);
}

void MainWindow::cShowChatButtons() {
  const bool any = !SelectedCids().empty();
  ui_->BChatsModerator->setEnabled(any);
  ui_->BChatsDelete->setEnabled(any);
}

void MainWindow::cShowUserButtons() {
  Ui::TFMain& u = *ui_;
  const bool any = !SelectedUids().empty();
  u.BUsersAdd->setEnabled(true);
  u.BUsersEdit->setEnabled(any);
  u.BUsersDelete->setEnabled(any);
  u.BUsersProfile->setEnabled(any);
}

void MainWindow::FillProfileCombo() {
  profile_combo_->clear();
  for (const auto& profile : directory_.profiles()) {
    profile_combo_->addItem(SmallImage(kImageProfile), QString::fromStdString(profile->Identity),
                            QString::fromStdString(profile->RID));
  }
  const int index = profile_combo_->findData(QString::fromStdString(pages_->current_profile()));
  // If the current profile is not in the refilled list, findData gives -1 and the box is left with
  // no selection.
  profile_combo_->setCurrentIndex(index);
  cShowProfileButtons();
}

std::vector<std::string> MainWindow::SelectedUids() const {
  std::vector<std::string> uids;
  for (const QModelIndex& index : ui_->TUsers->selectionModel()->selectedRows(0)) {
    // One entry per selected row, read from column 0's kUidRole through the view's proxies.
    uids.push_back(index.data(kUidRole).toString().toStdString());
  }
  return uids;
}

std::vector<TreeNode*> MainWindow::SelectedNodes(QTreeView* view, TreeModel& model) const {
  std::vector<TreeNode*> nodes;
  // Maps one proxy level. That is enough for the trees this is used with, whose views show a
  // LookProxy placed directly over the tree model.
  auto* proxy = qobject_cast<QAbstractProxyModel*>(view->model());
  for (const QModelIndex& index : view->selectionModel()->selectedRows(0)) {
    // Rows that give no node are skipped.
    if (TreeNode* node = model.NodeOf(proxy != nullptr ? proxy->mapToSource(index) : index)) nodes.push_back(node);
  }
  return nodes;
}

void MainWindow::BGroupsDeleteClick() {
  pages_->DeleteGroupNodes(SelectedNodes(ui_->TGroups1, pages_->groups_tree()));
  cShowGroupButtons();
}

void MainWindow::BUsersAddClick() {
  Guarded(log_, "BUsersAddClick", [&] {
    auto* dialog = new UserDialog(this, directory_);
    AddHelp(*dialog, "users");
    dialog->Open([this, dialog] {
      Guarded(log_, "BUsersAddClick", [&] {
        pages_->AddUser(dialog->form());
        // The pages' enabled state is recomputed after a user is added.
        EnablePages();
      });
    });
  });
}

void MainWindow::BUsersEditClick() {
  Guarded(log_, "BUsersEditClick", [&] {
    const auto uids = SelectedUids();
    if (uids.empty()) return;
    const std::string uid = uids.front();
    const TUser* user = directory_.SearchUser(uid);
    // Only the first selected user is edited, and only a local one; remote users are left as they
    // are.
    if (user == nullptr || !user->local()) return;
    auto* dialog = new UserDialog(this, directory_);
    AddHelp(*dialog, "users");
    dialog->Fill(user->Identity, user->Account, user->ChangePassword, user->RID);
    dialog->Open([this, dialog, uid] {
      Guarded(log_, "BUsersEditClick", [&] { pages_->EditUser(uid, dialog->form()); });
    });
  });
}

void MainWindow::BUsersProfileClick() {
  Guarded(log_, "BUsersProfileClick", [&] {
    const auto uids = SelectedUids();
    if (uids.empty()) return;
    const TUser* first = directory_.SearchUser(uids.front());
    if (first == nullptr || !first->local()) return;
    auto* dialog = new ComboDialog(this);
    dialog->SetPrompt("Profile", "Profiles", "Select a profile to be assigned to the selected users.");
    // Position 0 is "no profile", with empty data, so profile k in the directory's list is at
    // position k + 1.
    dialog->AddItem(QIcon(), QString::fromLatin1(kNoProfile), QString());
    int chosen = 0;
    for (const auto& profile : directory_.profiles()) {
      dialog->AddItem(SmallImage(kImageProfile), QString::fromStdString(profile->Identity), QString::fromStdString(profile->RID));
      // The dialog preselects the first selected user's profile. For example, a match with the
      // third profile chooses position 3, and no match keeps position 0.
      if (!first->RID.empty() && SameText(profile->RID, first->RID)) chosen = static_cast<int>(&profile - &directory_.profiles().front()) + 1;
    }
    dialog->Choose(chosen);
    dialog->Open([this, dialog, uids] {
      Guarded(log_, "BUsersProfileClick", [&] {
        // Position 0 sends an empty RID, which assigns no profile to every selected user.
        pages_->SetProfile(uids, dialog->chosen() > 0 ? dialog->chosen_data().toString().toStdString() : std::string{});
      });
    });
  });
}

void MainWindow::BUsersDeleteClick() {
  Guarded(log_, "BUsersDeleteClick", [&] {
    const auto uids = SelectedUids();
    if (uids.empty()) return;
    const QString text = uids.size() == 1 ? "Are you sure you want to delete this user?"
                                          : "Are you sure you want to delete these users?";
    Confirm(this, text, [this, uids] { Guarded(log_, "BUsersDeleteClick", [&] { pages_->DeleteUsers(uids); }); });
  });
}

void MainWindow::BProfilesAddClick() {
  Guarded(log_, "BProfilesAddClick", [&] {
    auto* dialog = new EditDialog(this);
    dialog->SetPrompt("Add Profile", "Name", "Please provide a name for this new profile.");
    dialog->Open([this, dialog] {
      Guarded(log_, "BProfilesAddClick", [&] {
        pages_->AddProfile(dialog->text().toStdString());
        // The profile box is refilled so that the new profile appears in it.
        FillProfileCombo();
      });
    });
  });
}

void MainWindow::BProfilesEditClick() {
  Guarded(log_, "BProfilesEditClick", [&] {
    const std::string rid = pages_->current_profile();
    const TProfile* profile = directory_.SearchProfile(rid);
    if (profile == nullptr) return;
    auto* dialog = new EditDialog(this);
    dialog->SetPrompt("Edit Profile", "Name", "Please provide a name for this profile.");
    dialog->setText(QString::fromStdString(profile->Identity));
    dialog->Open([this, dialog, rid] {
      Guarded(log_, "BProfilesEditClick", [&] {
        // Applied only if the same profile is still open when the dialog closes.
        if (pages_->current_profile() == rid) pages_->EditProfile(dialog->text().toStdString());
      });
    });
  });
}

void MainWindow::BProfilesDeleteClick() {
  Guarded(log_, "BProfilesDeleteClick", [&] {
    const std::string rid = pages_->current_profile();
    if (directory_.SearchProfile(rid) == nullptr) return;
    Confirm(this, "Are you sure you want to delete this profile?", [this, rid] {
      Guarded(log_, "BProfilesDeleteClick", [&] {
        // Deleted only if the profile asked about is still the open one.
        if (pages_->current_profile() == rid) pages_->DeleteProfile();
      });
    });
  });
}

void MainWindow::MMRefreshClick() {
  // Nothing is refreshed without an approved link.
  if (!link_->approved()) return;
  const QString page = ActivePage();
  // The directory pages request fresh data from the server; chats are cleared and asked for again;
  // the pipes page is only rebuilt.
  if (page == "Groups" || page == "Users" || page == "Profiles") pages_->Refresh(page.toStdString());
  if (page == "Chats") {
    chats_->Reset();
    chats_->cOutChatsGet();
  }
  ExecutePage(page, true);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  Ui::TFMain& u = *ui_;
  // Delete deletes selected groups in the groups tree and selected nodes in the profile tree;
  // returning true stops the key from going further.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    if (watched == u.TGroups1) {
      BGroupsDeleteClick();
      return true;
    }
    if (watched == u.TProfile) {
      pages_->DeleteProfileNodes(SelectedNodes(u.TProfile, pages_->profile_tree()));
      return true;
    }
  }
  // Key release covers moving through the list with the keyboard, so the pipe buttons and the chat
  // content follow the current row.
  if (event->type() == QEvent::KeyRelease && watched == u.TPipes) cShowPipeButtons();
  if (event->type() == QEvent::KeyRelease && watched == u.TChats) cShowChatContent();
  if (event->type() == QEvent::ContextMenu) {
    const QPoint at = static_cast<QContextMenuEvent*>(event)->globalPos();
    // Context menus arrive at the viewports. Groups, users and pipes have pop-up menus; other
    // lists fall through to QMainWindow.
    if (watched == u.TGroups1->viewport()) {
      groups_menu_->popup(at);
      return true;
    }
    if (watched == u.TUsers->viewport()) {
      users_menu_->popup(at);
      return true;
    }
    if (watched == u.TPipes->viewport()) {
      pipes_menu_->popup(at);
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  auto& store = UserSettings();
  // Saves the same keys that Initialize reads, so the next start reopens with this server, window
  // place, splitter shares and column layouts.
  store.WriteInteger(kConsoleKey, "CServ.Tag", server_combo_->currentIndex());
  SavePlace(*this, kConsoleKey, true);
  store.WriteInteger(kConsoleKey, "SPMain.Percent", Percent(ui_->SPMain));
  store.WriteInteger(kConsoleKey, "SPGroups.Percent", Percent(ui_->SPGroups));
  store.WriteInteger(kConsoleKey, "SPProfiles.Percent", Percent(ui_->SPProfiles));
  store.WriteInteger(kConsoleKey, "SPChats.Percent", Percent(ui_->SPChats));
  for (QTreeView* list : {ui_->TUsers, ui_->TUsers1, ui_->TProfile, ui_->TUsersGroups, ui_->TGroups1, ui_->TPipes, ui_->TChats}) {
    const QByteArray state = list->header()->saveState();
    store.WriteBinary(FormKey("FMain\\" + list->objectName().toStdString()), "Layout",
                      ByteView(state.constData(), static_cast<std::size_t>(state.size())));
  }
  event->accept();
}

void MainWindow::SetUpPipesAndChats() {
  Ui::TFMain& u = *ui_;
  // Pipe rows pass through a case-insensitive sort proxy and then a LookProxy; selection code maps
  // through both.
  pipes_sort_ = new QSortFilterProxyModel(this);
  pipes_sort_->setSourceModel(&pipes_->model());
  pipes_sort_->setSortCaseSensitivity(Qt::CaseInsensitive);
  auto* pipes_look = new LookProxy(this);
  pipes_look->setSourceModel(pipes_sort_);
  u.TPipes->setModel(pipes_look);
  u.TPipes->setDragDropMode(QAbstractItemView::NoDragDrop);
  u.TPipes->setEditTriggers(QAbstractItemView::NoEditTriggers);
  u.TPipes->setColumnWidth(PipeListModel::kColDesc, 200);
  u.TPipes->setColumnWidth(PipeListModel::kColIP, 140);
  u.TPipes->header()->setSectionsMovable(true);
  // The list message and the commands send the rows in the order the list shows them.
  pipes_->SetRowOrder([this] {
    std::vector<std::string> pids;
    QAbstractItemModel* view = ui_->TPipes->model();
    // Reading through the view's own model gives the displayed order after sorting.
    for (int row = 0; row < view->rowCount(); ++row) {
      pids.push_back(view->index(row, 0).data(PipeListModel::kPidRole).toString().toStdString());
    }
    return pids;
  });
  // Button pictures are taken by position: 87 pipe, 125 delete, 126 graph, 124 enable.
  u.BPipesAdd->setIcon(SmallImage(87));
  u.BPipesDelete->setIcon(SmallImage(125));
  u.BPipesEdit->setIcon(SmallImage(kImagePipeEdit));
  u.BPipesGraph->setIcon(SmallImage(126));
  u.BPipesEnable->setIcon(SmallImage(124));
  pipes_menu_ = new QMenu(this);
  pipes_menu_->setObjectName("PPipes");
  pipes_menu_->addActions({u.BPipesAdd, u.BPipesDelete, u.BPipesEdit, u.BPipesGraph});
  connect(u.BPipesAdd, &QAction::triggered, this, &MainWindow::BPipesAddClick);
  connect(u.BPipesEdit, &QAction::triggered, this, &MainWindow::EditPipe);
  connect(u.TPipes, &QTreeView::doubleClicked, this, &MainWindow::EditPipe);
  connect(u.BPipesDelete, &QAction::triggered, this, &MainWindow::BPipesDeleteClick);
  connect(u.BPipesEnable, &QAction::triggered, this, &MainWindow::BPipesEnableClick);
  connect(u.BPipesGraph, &QAction::triggered, this, &MainWindow::BPipesGraphClick);
  connect(u.TPipes->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { cShowPipeButtons(); });
  connect(pipes_.get(), &ConsolePipes::pageEnabled, this, &MainWindow::EnablePages);
  connect(pipes_.get(), &ConsolePipes::listChanged, this, [this] {
    // A new list is re-sorted on the current column and the page shown again.
    pipes_sort_->sort(pipes_sort_->sortColumn(), pipes_sort_->sortOrder());
    cShowPage();
  });

  chats_sort_ = new QSortFilterProxyModel(this);
  chats_sort_->setSourceModel(&chats_->model());
  chats_sort_->setSortCaseSensitivity(Qt::CaseInsensitive);
  auto* chats_look = new LookProxy(this);
  chats_look->setSourceModel(chats_sort_);
  u.TChats->setModel(chats_look);
  u.TChats->setDragDropMode(QAbstractItemView::NoDragDrop);
  u.TChats->setEditTriggers(QAbstractItemView::NoEditTriggers);
  u.TChats->setColumnWidth(ChatListModel::kColRoom, 200);
  u.TChats->setColumnWidth(ChatListModel::kColModerator, 150);
  u.TChats->header()->setSectionsMovable(true);
  u.BChatsModerator->setIcon(SmallImage(6));
  u.BChatsDelete->setIcon(SmallImage(125));
  QTextDocument* document = u.RChat->document();
  // Chat text uses the window's font set in cInitScreenFonts.
  document->setDefaultFont(font());
  connect(u.TChats, &QTreeView::clicked, this, &MainWindow::cShowChatContent);
  connect(u.BChatsDelete, &QAction::triggered, this, &MainWindow::BChatsDeleteClick);
  connect(u.BChatsModerator, &QAction::triggered, this, &MainWindow::BChatsModeratorClick);
  connect(chats_.get(), &ConsoleChats::pageEnabled, this, &MainWindow::EnablePages);
  connect(chats_.get(), &ConsoleChats::listChanged, this, &MainWindow::cShowPage);
  connect(u.TChats->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { cShowChatButtons(); });
  connect(&chats_->model(), &QAbstractItemModel::modelReset, this, [this] { cShowChatButtons(); });
  // The chats object empties the chat text view and adds lines to it through these signals.
  connect(chats_.get(), &ConsoleChats::contentCleared, u.RChat, &QTextBrowser::clear);
  connect(chats_.get(), &ConsoleChats::contentLine, this, &MainWindow::AddChatLine);
  // A rebuilt user list gives the moderators their names.
  connect(&pages_->users(), &QAbstractItemModel::modelReset, this, [this] {
    if (ActivePage() == "Chats") chats_->model().cShowChats();
  });

  auto settings = [this] {
    const Qt::KeyboardModifiers keys = QApplication::queryKeyboardModifiers();
    // Holding Shift and Ctrl together while opening settings shows the custom part of the dialog.
    BSettingsClick((keys & Qt::ShiftModifier) && (keys & Qt::ControlModifier));
  };
  connect(u.BSettings, &QAction::triggered, this, settings);
  connect(u.MMSettings, &QAction::triggered, this, settings);
  connect(u.BAccounts, &QAction::triggered, this, &MainWindow::BAccountsClick);
  connect(u.MMAccounts, &QAction::triggered, this, &MainWindow::BAccountsClick);
  // Filters for the key-release and context menu handling in eventFilter.
  for (QTreeView* list : {u.TPipes, u.TChats}) {
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
  }
}

std::vector<std::string> MainWindow::SelectedPids() const {
  std::vector<std::string> pids;
  for (const QModelIndex& index : ui_->TPipes->selectionModel()->selectedRows(0)) {
    pids.push_back(index.data(PipeListModel::kPidRole).toString().toStdString());
  }
  return pids;
}

void MainWindow::cShowPipeButtons() {
  Guarded(log_, "cShowPipeButtons", [&] {
    Ui::TFMain& u = *ui_;
    const auto pids = SelectedPids();
    u.BPipesAdd->setEnabled(true);
    u.BPipesDelete->setEnabled(!pids.empty());
    u.BPipesGraph->setEnabled(!pids.empty());
    const TPipe* first = pids.empty() ? nullptr : pipes_->model().SearchPipe(pids.front());
    // Edit and Enable apply only when the first selected pipe is of the table kind.
    const bool editable = first != nullptr && first->PipeKind == kPipeKindTable;
    u.BPipesEdit->setEnabled(editable);
    u.BPipesEnable->setEnabled(editable);
    if (editable) {
      // The button offers the opposite of the current state. An active pipe shows "Disable" with
      // picture 123, and an inactive one shows "Enable" with picture 124.
      u.BPipesEnable->setChecked(first->Active);
      u.BPipesEnable->setText(first->Active ? "Disable" : "Enable");
      u.BPipesEnable->setIcon(SmallImage(first->Active ? 123 : 124));
    }
  });
}

void MainWindow::BPipesAddClick() {
  const std::string pid = pipes_->BPipesAddClick();
  if (pid.empty()) return;
  const int row = pipes_->model().RowOf(pid);
  if (row >= 0) {
    // The model's row is mapped through the sort proxy and then the LookProxy to give the view's
    // index, which becomes the current row.
    const QModelIndex at = static_cast<QAbstractProxyModel*>(ui_->TPipes->model())
                               ->mapFromSource(pipes_sort_->mapFromSource(pipes_->model().index(row, 0)));
    ui_->TPipes->setCurrentIndex(at);
  }
  cShowPipeButtons();
  // The page's enabled state is recomputed after the pipe is added.
  EnablePages();
}

void MainWindow::EditPipe() {
  Guarded(log_, "EditPipe", [&] {
    const auto pids = SelectedPids();
    if (pids.empty()) return;
    const TPipe* pipe = pipes_->model().SearchPipe(pids.front());
    if (pipe == nullptr || pipe->PipeKind != kPipeKindTable) return;
    // The pipe's ID is kept, not the pointer, because the record may be replaced before the dialog
    // closes.
    const std::string pid = pipe->PID;
    auto* dialog = new PipeDialog(this);
    AddHelp(*dialog, "pipes");
    dialog->Fill(*pipe);
    dialog->Open([this, dialog, pid] {
      // Looked up again: a list that arrived meanwhile replaced the records.
      Guarded(log_, "EditPipe", [&] {
        pipes_->EditPipe(pid, dialog->name(), dialog->dip(), dialog->account(), dialog->password());
      });
    });
  });
}

void MainWindow::BPipesDeleteClick() {
  Guarded(log_, "BPipesDeleteClick", [&] {
    const auto pids = SelectedPids();
    if (pids.empty()) return;
    const QString text = pids.size() == 1 ? "Are you sure you want to delete this pipe?"
                                          : "Are you sure you want to delete these pipes?";
    Confirm(this, text, [this, pids] {
      Guarded(log_, "BPipesDeleteClick", [&] { pipes_->DeletePipes(pids); });
      // The buttons are updated after the delete runs, whether or not it succeeded.
      cShowPipeButtons();
    });
  });
}

void MainWindow::BPipesEnableClick() {
  Guarded(log_, "BPipesEnableClick", [&] {
    const auto pids = SelectedPids();
    if (pids.empty()) {
      // The checkable button has already toggled itself; with no pipe selected the toggle is
      // undone.
      ui_->BPipesEnable->setChecked(!ui_->BPipesEnable->isChecked());
      return;
    }
    // The button's state after the click is the wanted state for the first selected pipe.
    pipes_->EnablePipe(pids.front(), ui_->BPipesEnable->isChecked());
  });
  cShowPipeButtons();
}

void MainWindow::BPipesGraphClick() {
  Guarded(log_, "BPipesGraphClick", [&] {
    const auto pids = SelectedPids();
    if (pids.empty()) return;
    const TPipe* pipe = pipes_->model().SearchPipe(pids.front());
    if (pipe == nullptr) return;
    auto* graph = new GraphWindow(this, *pipes_, pipe->PID);  // frees itself when closed
    AddHelp(*graph, "graph");
    // The title is the pipe's name with its DIP in brackets, or its SIP when the DIP is empty.
    graph->setWindowTitle(QString::fromStdString(pipe->Name + " (" + (!pipe->DIP.empty() ? pipe->DIP : pipe->SIP) + ")"));
    graph->show();
  });
}

void MainWindow::BAccountsClick() {
  Guarded(log_, "BAccountsClick", [&] {
    if (!link_->approved()) return;
    auto* dialog = new AccountsDialog(this, *accounts_);
    AddHelp(*dialog, "accounts");
    OpenDialog(dialog, [](QDialog&) {});
  });
}

void MainWindow::BSettingsClick(bool custom) {
  Guarded(log_, "BSettingsClick", [&] {
    if (!link_->approved()) return;
    // The dialog works on a copy of the settings.
    auto* dialog = new SettingsDialog(this, settings_->copy(), directory_);
    AddHelp(*dialog, "settings");
    dialog->ShowCustom(custom);
    dialog->Fill();
    dialog->Open([this, dialog] {
      Guarded(log_, "BSettingsClick", [&] {
        // The link may have gone while the dialog was open: nothing to send the settings to.
        if (!link_->approved()) return;
        // Take reports whether the changes need a server restart; the settings are sent either
        // way.
        const bool restart = dialog->Take();
        settings_->cOutSettingSet();
        if (restart) cMsg(this, "You must restart the Tavrel server for your changes to take affect.");
      });
    });
  });
}

std::vector<std::string> MainWindow::SelectedCids() const {
  std::vector<std::string> cids;
  for (const QModelIndex& index : ui_->TChats->selectionModel()->selectedRows(0)) {
    cids.push_back(index.data(ChatListModel::kCidRole).toString().toStdString());
  }
  return cids;
}

void MainWindow::cShowChatContent() { chats_->cShowChatContent(SelectedCids()); }

void MainWindow::BChatsDeleteClick() {
  Guarded(log_, "BChatsDeleteClick", [&] {
    const auto cids = SelectedCids();
    if (cids.empty()) return;
    Confirm(this, "Are you sure you want to delete this chat?",
            [this, cids] { Guarded(log_, "BChatsDeleteClick", [&] { chats_->DeleteChats(cids); }); });
  });
}

void MainWindow::BChatsModeratorClick() {
  Guarded(log_, "BChatsModeratorClick", [&] {
    const auto cids = SelectedCids();
    if (cids.empty()) return;
    auto* dialog = new ComboDialog(this);
    dialog->SetPrompt("Users", "Users", "Select a user to be assigned as the moderator.");
    for (const auto& user : directory_.users()) {
      dialog->AddItem(SmallImage(0), QString::fromStdString(user->Identity), QString::fromStdString(user->UID));
    }
    // The first user is preselected when there is one.
    if (!directory_.users().empty()) dialog->Choose(0);
    dialog->Open([this, dialog] {
      Guarded(log_, "BChatsModeratorClick", [&] {
        // No choice sends an empty UID.
        const std::string uid = dialog->chosen() >= 0 ? dialog->chosen_data().toString().toStdString() : std::string{};
        // The selection is read again when the dialog closes, so the moderator goes to the chats
        // selected at that moment.
        chats_->AssignModerator(SelectedCids(), uid);
      });
    });
  });
}

void MainWindow::AddChatLine(const ChatLine& line) {
  Guarded(log_, "cInChatContentSet", [&] {
    // line.logged counts days from the date given to QDate, with the fraction as the time of day.
    // For example, 0.25 adds 21600000 milliseconds, which is 6 hours.
    const QDateTime when = QDateTime(QDate(1899, 12, 30), QTime(0, 0)).addMSecs(static_cast<qint64>(line.logged * 86400000.0));
    // The stored time is local and carries no zone: the long format without its zone name.
    const QString time_format = QLocale().timeFormat(QLocale::LongFormat).remove(QLatin1Char('t')).trimmed();
    const QString stamp = QLocale().toString(when.date(), QLocale::ShortFormat) + " " + when.time().toString(time_format);
    // Web addresses become links; the rest stays plain text.
    static const QRegularExpression address(R"((https?://|ftp://|mailto:|www\.)[^\s<>"]+)",
                                            QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromStdString(line.text);
    QString body;
    qsizetype at = 0;
    // Walks the matches in order, escaping the text between them and turning each match into a
    // link.
    for (auto it = address.globalMatch(text); it.hasNext();) {
      const auto match = it.next();
      body += text.mid(at, match.capturedStart() - at).toHtmlEscaped();
      QString target = match.captured(0);
      if (target.startsWith("www.", Qt::CaseInsensitive)) target.prepend("http://");
      body += "<a href=\"" + target.toHtmlEscaped() + "\">" + match.captured(0).toHtmlEscaped() + "</a>";
      at = match.capturedEnd();
    }
    body += text.mid(at).toHtmlEscaped();
    // Newlines become line breaks only after escaping, so the inserted <br> tags are not escaped
    // themselves.
    body.replace("\n", "<br>");
    QTextCursor cursor(ui_->RChat->document());
    cursor.movePosition(QTextCursor::End);
    // The "<name> [time] " prefix is escaped as one string, so the sender's name shows with its
    // angle brackets as text, in black, before the navy body.
    cursor.insertHtml("<span style=\"color:#000000\">" + QString("<" + QString::fromStdString(line.name) + "> [" + stamp + "] ").toHtmlEscaped() +
                      "</span><span style=\"color:#000080\">" + body + "</span><br>");
    // The view is scrolled so the newest line is shown.
    ui_->RChat->moveCursor(QTextCursor::End);
  });
}

}  // namespace tavrel::console::ui
