#pragma once
// What the message windows use of the client: the core's sends and files, prompts and message
// boxes, the policy and the users, and the private folder received files go to. The program's
// composition root fills it once; tests fill it with their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "client/core/client_state.h"
#include "client/core/object_list.h"
#include "client/core/session_window.h"
#include "platform/settings_store.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

namespace tavrel::client::windows {

enum class BoxKind { kInformation, kWarning, kError };

// A history item's neighbours in its pane; empty ids where there is none.
struct HistoryNeighbours {
  bool has_item = false;
  bool single_window = false;  // the viewer is the reused single message window
  int unread = 0;              // the Inbox's unread count
  std::string previous;
  std::string next;
};

struct MessageParts {
  ClientState* state = nullptr;
  const UserMap* users = nullptr;
  platform::SettingsStore* store = nullptr;
  std::function<bool(std::string_view control)> option;  // a checked option of the user
  std::function<bool()> email_gateway;                   // the server forwards e-mail
  LogWriter* log = nullptr;
  WindowServices* windows = nullptr;  // the front windows: prompts and the factory
  std::function<std::string()> identity;
  std::function<double()> now;
  std::function<std::optional<std::int64_t>()> size_limit;  // nothing: no limit
  std::function<bool()> can_send;                           // connected, or peer mode
  std::function<void(std::string_view channel, const RecipientList& members)> join;
  std::function<void(std::string_view channel)> leave_all;
  // Sends a Message record on its channel (Join, the record, LeaveAll) and files it in Sent
  // Items; true when it went out, or is kept to go out once the server link is back.
  std::function<bool(const std::string& channel, const RecipientList& members, TaggedRecord record)> send;
  std::function<void(std::string_view mid, std::int32_t state)> delivered;
  // Starts a chat room with the objects under a title; empty where the client has no rooms.
  std::function<void(const RecipientList& objects, std::string_view title)> chat_create;
  // Opens a target after the safe-form checks of the caller (web links, files, programs).
  std::function<bool(const std::string& target)> execute;
  // Yes/No question; true on Yes.
  std::function<bool(const QString& question)> ask;
  std::function<void(const QString& text, BoxKind kind)> message_box;
  std::function<std::string()> temp_folder;  // the private temporary folder, empty when none
  std::function<void(WindowId viewer)> viewer_closed;
  // The sound a viewer's message brings (its file or the received copy), for the alert.
  std::function<void(WindowId viewer, std::optional<WindowSound> sound)> window_sound;
  // The history item a viewer shows: its neighbours, stepping to another item in the same
  // viewer (the current one is marked read), and deleting it (true when it went).
  std::function<HistoryNeighbours(WindowId viewer)> history_neighbours;
  std::function<void(WindowId viewer, const std::string& item)> history_show;
  std::function<bool(WindowId viewer)> history_delete;
  // Makes a message macro of the composer's message under the name; empty where macros are off.
  std::function<void(class TFMessageOut& composer, const std::string& name)> message_to_macro;
};

// The refusal text for a record over the size limit.
QString SizeLimitText(std::int64_t limit_bytes);
// A file name a sender gave, reduced to a safe base name; empty when nothing safe is left.
std::string SafeAttachmentName(std::string_view sender_name);
// Inflates an attachment into a new file (O_EXCL, 0600) in `folder`; the path, or empty.
std::string WriteReceivedFile(const std::string& folder, std::string_view name, std::string_view compressed);
// Opens a link or file the safe way: http/https directly, anything else only after the user
// saw the exact target and said yes.
bool OpenTarget(const MessageParts& parts, const std::string& target);

}  // namespace tavrel::client::windows
