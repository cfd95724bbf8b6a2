#pragma once
// What the message windows use of the client: the core's sends and files, prompts and message
// boxes, the policy and the users, and the private folder received files go to. The program's
// composition root fills it once; tests fill it with their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QIcon>
#include <QString>

class QObject;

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
  // Opens a target after the safe-form checks of the caller (URLs, files, programs); `failed`
  // hears why it could not, at once or once the desktop's opener ended.
  std::function<void(const std::string& target, std::function<void(const QString& why)> failed)> execute;
  // The one-line prompt with a picture in its title panel, over the window `owner`; it
  // returns at once, and `accepted` gets the text after OK. Empty: the windows' plain prompt.
  std::function<void(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                     std::string item, const QIcon& icon, std::function<void(std::string item)> accepted)>
      edit_prompt;
  // The one-line prompt whose typed characters show as "*"; empty: the windows' plain prompt.
  std::function<void(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                     std::string item, std::function<void(std::string item)> accepted)>
      secret_prompt;
  // Yes/No question over the window `owner`; it returns at once, and `answered` gets true on
  // Yes once the user answered.
  std::function<void(QObject* owner, const QString& question, std::function<void(bool yes)> answered)> ask;
  std::function<void(const QString& text, BoxKind kind)> message_box;
  std::function<std::string()> temp_folder;  // the private temporary folder, empty when none
  std::function<void(WindowId viewer)> viewer_closed;
  // The sound a viewer's message brings (its file or the received copy), for the alert.
  std::function<void(WindowId viewer, std::optional<WindowSound> sound)> window_sound;
  // The history item a viewer shows: its neighbours, stepping to another item in the same
  // viewer (the current one is marked read), and deleting it (true when it went).
  std::function<HistoryNeighbours(WindowId viewer)> history_neighbours;
  std::function<void(WindowId viewer, const std::string& item)> history_show;
  // Deletes the viewer's item, once confirmed where the options ask over the viewer; `deleted`
  // runs when it went.
  std::function<void(WindowId viewer, QObject* owner, std::function<void()> deleted)> history_delete;
  // Makes a message macro of the composer's message under the name; empty where macros are off.
  std::function<void(class TFMessageOut& composer, const std::string& name)> message_to_macro;
  // The tray's normal icon again once a viewer stops flashing; empty: the tray just stops.
  std::function<void()> restore_tray;
  // Plays a sound file once as the client plays every sound (variables, "BEEP").
  std::function<void(const std::string& file)> play_sound;
  // The user's e-mail address and message font (QFont text) from the options.
  std::function<std::string()> email;
  std::function<QString()> message_font;
  // The administrator's message and export folder; empty when none is set.
  std::function<std::string()> message_folder;
  // The objects the main window's Copy or Cut took; empty when nothing was copied.
  std::function<ObjectList()> copy_buffer;
  // The objects selected in a directory or My Shortcuts tree that a drag comes from; nothing
  // for any other source.
  std::function<std::optional<ObjectList>(const QObject* source)> dragged_objects;
};

// The refusal text for a record over the size limit.
QString SizeLimitText(std::int64_t limit_bytes);
// A file name a sender gave, reduced to a safe base name; empty when nothing safe is left.
std::string SafeAttachmentName(std::string_view sender_name);
// Inflates an attachment into a new file (O_EXCL, 0600) in `folder`; the path, or empty.
std::string WriteReceivedFile(const std::string& folder, std::string_view name, std::string_view compressed);
// Inflates an attachment into the file the user named, replacing what is there; false on failure.
bool WriteAttachmentTo(const std::string& path, std::string_view compressed);
// Where a file dialog starts: the administrator's message folder when asked for and it exists,
// else the program folder.
QString StartFolder(const MessageParts& parts, bool message_folder);
// A web address ("http://", "https://" or "www."), which opens without a question.
bool IsWebTarget(std::string_view target);
// Opens a link or file the safe way: http/https directly, anything else only after the user
// saw the exact target and said yes to the question over `owner`. `then` runs once that is
// done or declined; never when the question went with its owner unanswered. What could not be
// opened is told in a box that names it and why, also when the window has closed meanwhile.
void OpenTarget(const MessageParts& parts, QObject* owner, const std::string& target, std::function<void()> then = {});

}  // namespace tavrel::client::windows
