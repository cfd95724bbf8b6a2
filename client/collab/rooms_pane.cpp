/*
 * Implements the chat rooms list, where ChatRooms keeps one tree row per room through AddChatRoom,
 * ShowChatRoom and DeleteChatRoom. A row is found by its CID, stored under kCidRole and compared
 * without regard to case. Every change rewrites the row's icon, title, owner and count, then
 * passes the row count to on_caption. The header layout is restored from the form store at
 * construction and written back after each resize, move or sort change. JoinChatRoom asks for a
 * password only for guarded rooms in server mode, through the password hook or a TFEdit dialog.
 */
#include "client/collab/rooms_pane.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTreeWidget>

#include "client/collab/chat_window.h"
#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/core/status_reception.h"
#include "client/windows/image_list.h"
#include "client/windows/small_dialogs.h"
#include "platform/qt_text.h"
#include "ui_FEdit.h"
#include "ui_FRooms.h"

namespace tavrel::client::windows {
namespace {

// The CID sits on column 0 under a role past Qt::UserRole, so it is never shown and stays put when
// the title changes.
constexpr int kCidRole = Qt::UserRole + 1;
constexpr int kColumnRoom = 0;
constexpr int kColumnModerator = 1;
constexpr int kColumnParticipants = 2;

// Rooms sort by title without regard to case, the member count as a number.
class RoomItem final : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  bool operator<(const QTreeWidgetItem& other) const override {
    // An item that is not yet in a tree sorts by the title column.
    const int column = treeWidget() ? treeWidget()->sortColumn() : kColumnRoom;
    // Counts compare as numbers, so "9" sorts before "10", where text order would put "10" first.
    // Text that is not a number reads as 0.
    if (column == kColumnParticipants) return text(column).toInt() < other.text(column).toInt();
    return text(column).compare(other.text(column), Qt::CaseInsensitive) < 0;
  }
};

int RoomImage(const TChat& room) {
  // The password flag wins over the public flag, so a public room with a password still gets the
  // password image.
  if (room.HasPassword) return kRoomImagePassword;
  return room.Public ? kRoomImagePublic : kRoomImagePrivate;
}

}  // namespace

TFRooms::TFRooms(ChatRooms& rooms, QWidget* parent)
    : QWidget(parent), rooms_(rooms), ui_(std::make_unique<Ui::FRooms>()) {
  ui_->setupUi(this);
  QTreeWidget* list = ui_->TRooms;
  QHeaderView* header = list->header();
  header->setSectionsMovable(true);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setStretchLastSection(true);
  // Only the first two columns get widths here, because the last one stretches to fill the rest.
  header->resizeSection(kColumnRoom, 200);
  header->resizeSection(kColumnModerator, 130);
  list->sortByColumn(kColumnRoom, Qt::AscendingOrder);
  // The restore runs after the defaults are set, so a saved layout replaces them. With nothing
  // stored, the defaults stay.
  Guarded(rooms_.runtime().log(), "TFRooms.FormCreate", [&] {
    if (const auto state = rooms_.runtime().store().ReadBinary(FormKey("FRooms"), "Columns"))
      header->restoreState(QByteArray(state->data(), static_cast<qsizetype>(state->size())));
  });
  // The layout is written as the user changes it.
  connect(header, &QHeaderView::sectionResized, this, [this] { SaveColumns(); });
  connect(header, &QHeaderView::sectionMoved, this, [this] { SaveColumns(); });
  connect(header, &QHeaderView::sortIndicatorChanged, this, [this] { SaveColumns(); });
  connect(list, &QTreeWidget::itemDoubleClicked, this, &TFRooms::JoinSelected);
  // Enter does what the double click does, for the keyboard.
  list->installEventFilter(this);
}

void TFRooms::JoinSelected() {
  const QList<QTreeWidgetItem*> selected = ui_->TRooms->selectedItems();
  // Only the first selected row is joined, even when several are selected. With no selection,
  // nothing happens.
  if (!selected.isEmpty()) JoinChatRoom(selected.first()->data(0, kCidRole).toString().toStdString());
}

bool TFRooms::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->TRooms && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      JoinSelected();
      // Returning true consumes the key, so the tree does not also handle it.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

TFRooms::~TFRooms() = default;

QTreeWidget* TFRooms::list() const { return ui_->TRooms; }

void TFRooms::SaveColumns() {
  Guarded(rooms_.runtime().log(), "TFRooms.SaveColumns", [&] {
    const QByteArray state = ui_->TRooms->header()->saveState();
    rooms_.runtime().store().WriteBinary(FormKey("FRooms"), "Columns",
                                         ByteView(state.constData(), static_cast<std::size_t>(state.size())));
  });
}

QTreeWidgetItem* TFRooms::RoomRow(std::string_view cid) const {
  const QString id = Q(cid);
  for (int i = 0; i < ui_->TRooms->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = ui_->TRooms->topLevelItem(i);
    // This is a linear scan, and the first row whose CID matches without regard to case is
    // returned.
    if (row->data(0, kCidRole).toString().compare(id, Qt::CaseInsensitive) == 0) return row;
  }
  return nullptr;
}

void TFRooms::AddChatRoom(const TChat& room) {
  Guarded(rooms_.runtime().log(), "AddChatRoom", [&] {
    // A room already listed is not added twice. A new row stays empty until ShowChatRoom fills its
    // cells just below.
    if (!RoomRow(room.CID)) {
      auto* row = new RoomItem(ui_->TRooms);
      row->setData(0, kCidRole, Q(room.CID));
    }
    ShowChatRoom(room);
  });
}

void TFRooms::DeleteChatRoom(std::string_view cid) {
  Guarded(rooms_.runtime().log(), "DeleteChatRoom", [&] {
    // Deleting a null pointer does nothing, so an unknown CID only refreshes the caption. Deleting
    // a QTreeWidgetItem also takes it out of its tree.
    delete RoomRow(cid);
    Caption();
  });
}

void TFRooms::Refresh(QTreeWidgetItem& row, const TChat& room) {
  row.setIcon(kColumnRoom, ImageListIcon(RoomImage(room)));
  row.setText(kColumnRoom, Q(room.Title));
  // The owner as the directory knows it; an owner it does not know leaves the cell as it was.
  if (const TUser* owner = rooms_.runtime().status().SearchUser(room.Owner))
    row.setText(kColumnModerator, Q(owner->Identity));
  row.setText(kColumnParticipants, QString::number(room.UserCount));
}

void TFRooms::ShowChatRoom(const TChat& room) {
  Guarded(rooms_.runtime().log(), "ShowChatRoom", [&] {
    if (QTreeWidgetItem* row = RoomRow(room.CID)) Refresh(*row, room);
    // An open chat window for the room redraws its own caption too.
    if (room.Window) room.Window->ShowCaption();
    Caption();
  });
}

QString TFRooms::SideBarCaption() const {
  const int rows = ui_->TRooms->topLevelItemCount();
  return rows == 0 ? QStringLiteral("Chat Rooms") : QStringLiteral("Chat Rooms (%1)").arg(rows);
}

void TFRooms::Caption() {
  if (on_caption) on_caption(SideBarCaption());
}

void TFRooms::JoinChatRoom(std::string_view cid) {
  Guarded(rooms_.runtime().log(), "JoinChatRoom", [&] {
    const TChat* room = rooms_.SearchChat(cid);
    if (!room) return;
    // A room is joined at once outside server mode, when it has no password, or when its window is
    // already open. Only a guarded room that is not yet open in server mode asks for a password.
    if (!rooms_.server_mode() || !room->HasPassword || room->Window) {
      rooms_.JoinChatRoom(cid);
      return;
    }
    const std::string id(cid);
    // The hook replaces the dialog. Nullopt counts as Cancel, and no join is sent.
    if (password) {
      if (const std::optional<QString> typed = password()) rooms_.JoinChatRoom(id, typed->toStdString());
      return;
    }
    // The prompt is the pane's window's own and goes with it; the join goes out only once
    // the user gave a password.
    auto* prompt = new TFEdit(&rooms_.runtime().store());
    prompt->SetPrompt(QStringLiteral("Password"), QStringLiteral("Password"),
                      QStringLiteral("Please provide a password to join this chat room."));
    prompt->ui().EItem->setEchoMode(QLineEdit::Password);
    // The prompt and the CID are captured by value, so the callback does not depend on the
    // caller's string_view, which may be gone by the time the dialog closes.
    OpenPrompt(this, prompt, [this, prompt, id](QDialog&) {
      if (prompt->result() == QDialog::Accepted) rooms_.JoinChatRoom(id, prompt->Item().toStdString());
    });
  });
}

}  // namespace tavrel::client::windows
