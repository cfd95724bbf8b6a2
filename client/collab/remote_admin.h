#pragma once
// Remote administration: the commands Run (102), Reboot (103), TaskQuery (104), the answer
// TaskQueryResponse (105) and Task (106), with the receipts 1400, 1500 and 1600; what a
// receiving client does with each, and the senders the remote administration dialog uses.
// The machine is reached only through the interfaces of remote_admin_system.h.
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/collab/remote_admin_system.h"
#include "client/core/forwarding_collaboration.h"
#include "client/core/window_services.h"

namespace tavrel::client {

class ClientRuntime;

inline constexpr std::int32_t kDeliveryReceived = 2;
inline constexpr std::int32_t kDeliveryPerformed = 3;
inline constexpr std::int32_t kDeliveryDenied = 4;

// The machine's pieces the commands act through; every one must outlive the handlers.
struct RemoteAdminSystem {
  ProgramStarter* starter = nullptr;
  PowerControl* power = nullptr;
  DesktopWindows* windows = nullptr;
  Processes* processes = nullptr;
};

// An open dialog's task search: its query id and where the answers go.
class TaskAnswerSink {
 public:
  virtual ~TaskAnswerSink() = default;
  virtual std::string QueryID() const = 0;
  // One responder's task names (sorted), shown under the responder's directory name.
  virtual void AddTaskAnswer(const std::string& responder, const std::string& uid,
                             const std::vector<std::string>& names) = 0;
};

struct RebootChoice {
  bool force = false;
  bool power_off = false;
  bool restart = false;
  bool shutdown = true;
};

// The text up to the first blank outside double quotes, the quotes dropped.
std::string ExtractFilename(std::string_view command_line);
// Everything after that blank, exactly as written; empty when there is none.
std::string ExtractParameters(std::string_view command_line);
// The parameters as separate arguments: split at blanks outside double quotes, quotes dropped.
std::vector<std::string> SplitArguments(std::string_view parameters);
// The command as it will run: the file and each argument, quoted where it holds a blank.
std::string ShowCommand(const std::string& file, const std::vector<std::string>& arguments);
// Wildcard search ignoring case: "*" any run, "?" one character, "#" one digit; true when the
// pattern matches somewhere in the text.
bool WildcardFind(std::string_view pattern, std::string_view text);
// The task names of a window list: titles cut at 255 characters, split at ";", trimmed, empty
// pieces dropped; filtered when the filter is not empty; sorted ignoring case.
std::vector<std::string> TaskNames(const std::vector<DesktopWindow>& windows, std::string_view filter);
// The web address a link command opens: the whole command line as a browser would read it;
// empty unless that is an http or https address.
std::string WebLink(std::string_view command_line);
// The power action a reboot command asks for.
PowerAction RebootAction(const RebootChoice& choice);

class RemoteAdmin final : public ForwardingCollaboration {
 public:
  RemoteAdmin(ClientRuntime& runtime, CollaborationServices& below, RemoteAdminSystem system);

  // The dialog's senders. Each takes the recipients at the moment of sending.
  void SendRun(const RecipientList& recipients, std::string_view command_line, bool receipt);
  void SendReboot(const RecipientList& recipients, const RebootChoice& choice, bool receipt);
  void SendTasks(const RecipientList& recipients, const std::vector<std::string>& names, bool receipt);
  // A task search: returns the new query id. The local user answers too when it is among
  // the recipients.
  std::string SendTaskQuery(const RecipientList& recipients, std::string_view filter);

  void AddSink(TaskAnswerSink* sink) { sinks_.insert(sink); }
  void RemoveSink(TaskAnswerSink* sink) { sinks_.erase(sink); }

  // Receipts.
  void cOutRunDelivered(std::string_view command_id, std::int32_t state);
  void cOutRebootDelivered(std::string_view command_id, std::int32_t state);
  void cOutTaskDelivered(std::string_view command_id, std::int32_t state);

  // The name this client's directory shows for a UID; the UID itself when unknown.
  std::string DirectoryName(const std::string& uid);
  // Commands waiting behind an open confirmation.
  std::size_t waiting() const { return waiting_.size(); }

  // CollaborationServices: the five handlers here, everything else below.
  void InRun(const TaggedRecord& record) override;
  void InReboot(const TaggedRecord& record) override;
  void InTaskQuery(const TaggedRecord& record) override;
  void InTaskQueryResponse(const TaggedRecord& record) override;
  void InTask(const TaggedRecord& record) override;

 private:
  // A command's step: it calls `ended` once done, its question answered.
  using Step = std::function<void(const std::function<void()>& ended)>;
  // Asks the local user when policy or options say so; `answered` gets false when refused.
  // Checks the policy again afterwards: the options may have changed while the question was
  // open.
  void Confirm(int kind, const char* option, const std::string& question, std::function<void(bool accepted)> answered);
  // Runs the step now, or after the commands already waiting for a confirmation.
  void Enqueue(Step step);
  void RunNext();
  // A command's question, asked once the commands before it are answered; `act` carries the
  // command out (or not) with the answer.
  void EnqueueQuestion(const char* where, int kind, const char* option, std::string question,
                       std::function<void(bool accepted)> act);
  void Notice(const std::string& sender_uid, const std::string& text);
  void Receipt(std::int32_t number, std::int32_t command_tag, std::int32_t state_tag, std::int32_t time_tag,
               std::string_view command_id, std::int32_t state);
  void Send(const TaggedRecord& record, std::string_view address = {});
  // Closes or ends every window (not our own process's) whose title holds the text; false
  // when a request failed or was refused.
  bool TerminateTasks(const std::string& text, bool terminate);
  bool TerminateHandle(const DesktopWindow& window);
  std::string OwnUID() const;
  std::string OwnIdentity() const;
  bool ServerMode() const;

  ClientRuntime& rt_;
  RemoteAdminSystem system_;
  std::set<TaskAnswerSink*> sinks_;
  std::deque<Step> waiting_;
  bool running_ = false;  // a step's question is open
};

}  // namespace tavrel::client
