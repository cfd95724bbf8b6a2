#include "client/collab/remote_admin.h"

#include <unistd.h>

#include <QUrl>

#include <algorithm>
#include <cctype>

#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/core/text_helpers.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

constexpr std::size_t kMaxTitle = 255;

std::string Text(const TaggedRecord& record, std::int32_t tag) { return std::string(record.cGetString(tag)); }

std::vector<std::string> Texts(const TaggedRecord& record, std::int32_t tag) {
  std::vector<std::string> out;
  for (Bytes& value : record.cGetStrings(tag)) out.emplace_back(std::move(value));
  return out;
}

char Up(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool MatchHere(std::string_view pattern, std::string_view text) {
  while (!pattern.empty()) {
    const char p = pattern.front();
    if (p == '*') {
      pattern.remove_prefix(1);
      for (std::size_t skip = 0; skip <= text.size(); ++skip) {
        if (MatchHere(pattern, text.substr(skip))) return true;
      }
      return false;
    }
    if (text.empty()) return false;
    const char t = text.front();
    const bool ok = p == '?' || (p == '#' && std::isdigit(static_cast<unsigned char>(t)) != 0) || Up(p) == Up(t);
    if (!ok) return false;
    pattern.remove_prefix(1);
    text.remove_prefix(1);
  }
  return true;
}

}  // namespace

std::string ExtractFilename(std::string_view command_line) {
  std::string file;
  bool quoted = false;
  for (const char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) break;
    file += c;
  }
  return file;
}

std::string ExtractParameters(std::string_view command_line) {
  bool quoted = false;
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (command_line[i] == '"') quoted = !quoted;
    if (command_line[i] == ' ' && !quoted) return std::string(command_line.substr(i + 1));
  }
  return {};
}

std::vector<std::string> SplitArguments(std::string_view parameters) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  bool any = false;
  for (const char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(std::move(current));
      current.clear();
      any = false;
      continue;
    }
    current += c;
    any = true;
  }
  if (any) out.push_back(std::move(current));
  return out;
}

std::string ShowCommand(const std::string& file, const std::vector<std::string>& arguments) {
  const auto quote = [](const std::string& piece) {
    return piece.empty() || piece.find_first_of(" \t") != std::string::npos ? "\"" + piece + "\"" : piece;
  };
  std::string shown = quote(file);
  for (const std::string& argument : arguments) shown += " " + quote(argument);
  return shown;
}

bool WildcardFind(std::string_view pattern, std::string_view text) {
  for (std::size_t from = 0; from <= text.size(); ++from) {
    if (MatchHere(pattern, text.substr(from))) return true;
  }
  return false;
}

std::vector<std::string> TaskNames(const std::vector<DesktopWindow>& windows, std::string_view filter) {
  std::vector<std::string> names;
  for (const DesktopWindow& window : windows) {
    if (window.title.empty()) continue;
    const std::string title = window.title.substr(0, kMaxTitle);
    for (const std::string& piece : cStringToStrings(title + ";", ';')) {
      std::string name = Trim(piece);
      if (name.empty()) continue;
      if (!filter.empty() && !WildcardFind(filter, name)) continue;
      names.push_back(std::move(name));
    }
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Up(x) < Up(y); });
  });
  return names;
}

std::string WebLink(std::string_view command_line) {
  const QUrl url = QUrl::fromUserInput(QString::fromUtf8(command_line.data(), static_cast<qsizetype>(command_line.size())).trimmed());
  if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) return {};
  return url.toString(QUrl::FullyEncoded).toStdString();
}

PowerAction RebootAction(const RebootChoice& choice) {
  if (choice.restart) return PowerAction::kReboot;
  if (choice.power_off || choice.shutdown) return PowerAction::kPowerOff;
  return PowerAction::kLogOff;
}

RemoteAdmin::RemoteAdmin(ClientRuntime& runtime, CollaborationServices& below, RemoteAdminSystem system)
    : ForwardingCollaboration(below), rt_(runtime), system_(system) {}

std::string RemoteAdmin::OwnUID() const { return rt_.state().run.OwnUID; }
std::string RemoteAdmin::OwnIdentity() const { return rt_.helpers().cGetIdentity(); }
bool RemoteAdmin::ServerMode() const { return rt_.state().run.ServerMode; }

std::string RemoteAdmin::DirectoryName(const std::string& uid) {
  const auto& users = rt_.status().users();
  const auto it = users.find(uid);
  if (it != users.end() && it->second && !it->second->Identity.empty()) return it->second->Identity;
  if (!uid.empty() && SameText(uid, OwnUID())) return OwnIdentity();
  return uid;
}

void RemoteAdmin::Send(const TaggedRecord& record, std::string_view address) {
  rt_.links().cOutStream(record, address, rt_.links().link().session_cipher_code);
}

// ---- senders ----

void RemoteAdmin::SendRun(const RecipientList& recipients, std::string_view command_line, bool receipt) {
  Guarded(rt_.log(), "TFAdmin.SendRun", [&] {
    const std::string channel = CreateUniqueID();
    rt_.links().channels().cOutJoin(channel, recipients);
    TaggedRecord run = TaggedRecord::WithMessage(102);
    run.AddString(9, channel).AddString(103, CreateUniqueID()).AddString(101, OwnIdentity()).AddString(102, OwnUID());
    run.AddString(100, command_line).AddBoolean(5, receipt);
    Send(run);
    rt_.links().channels().cOutLeaveAll(channel);
  });
}

void RemoteAdmin::SendReboot(const RecipientList& recipients, const RebootChoice& choice, bool receipt) {
  Guarded(rt_.log(), "TFAdmin.SendReboot", [&] {
    const std::string channel = CreateUniqueID();
    rt_.links().channels().cOutJoin(channel, recipients);
    TaggedRecord reboot = TaggedRecord::WithMessage(103);
    reboot.AddString(9, channel).AddString(106, CreateUniqueID()).AddString(100, OwnIdentity()).AddString(105, OwnUID());
    reboot.AddBoolean(101, choice.force).AddBoolean(102, choice.power_off).AddBoolean(103, choice.restart);
    reboot.AddBoolean(104, choice.shutdown).AddBoolean(5, receipt);
    Send(reboot);
    rt_.links().channels().cOutLeaveAll(channel);
  });
}

void RemoteAdmin::SendTasks(const RecipientList& recipients, const std::vector<std::string>& names, bool receipt) {
  Guarded(rt_.log(), "TFAdmin.SendTasks", [&] {
    const std::string channel = CreateUniqueID();
    rt_.links().channels().cOutJoin(channel, recipients);
    TaggedRecord task = TaggedRecord::WithMessage(106);
    task.AddString(9, channel).AddString(10, OwnUID()).AddString(110, CreateUniqueID()).AddString(100, OwnIdentity());
    task.AddString(107, OwnUID());
    for (const std::string& name : names) task.AddString(104, name);
    task.AddBoolean(5, receipt);
    Send(task);
    rt_.links().channels().cOutLeaveAll(channel);
  });
}

std::string RemoteAdmin::SendTaskQuery(const RecipientList& recipients, std::string_view filter) {
  const std::string query = CreateUniqueID();
  Guarded(rt_.log(), "TFAdmin.BSearchClick", [&] {
    const std::string channel = CreateUniqueID();
    const std::string own = OwnUID();
    bool include_sender = false;
    for (const Recipient& r : recipients) {
      for (const std::string& member : r.objects) include_sender = include_sender || SameText(member, own);
    }
    auto& channels = rt_.links().channels();
    channels.cOutJoin(channel, recipients);
    channels.cOutJoinSelf(channel);
    TaggedRecord record = TaggedRecord::WithMessage(104);
    record.AddString(9, channel).AddString(10, own).AddString(106, query).AddString(101, filter);
    record.AddBoolean(108, include_sender).AddString(109, cGetIPAddress());
    Send(record);
    channels.cOutLeaveAll(channel);
  });
  return query;
}

// ---- receipts ----

void RemoteAdmin::Receipt(std::int32_t number, std::int32_t command_tag, std::int32_t state_tag,
                          std::int32_t time_tag, std::string_view command_id, std::int32_t state) {
  TaggedRecord receipt = TaggedRecord::WithMessage(number);
  receipt.AddString(command_tag, command_id).AddString(10, OwnUID()).AddString(17, OwnIdentity());
  receipt.AddInteger(state_tag, state).AddDateTime(time_tag, rt_.now());
  Send(receipt);
}

void RemoteAdmin::cOutRunDelivered(std::string_view command_id, std::int32_t state) {
  Guarded(rt_.log(), "cOutRunDelivered", [&] { Receipt(1400, 103, 104, 105, command_id, state); });
}
void RemoteAdmin::cOutRebootDelivered(std::string_view command_id, std::int32_t state) {
  Guarded(rt_.log(), "cOutRebootDelivered", [&] { Receipt(1500, 106, 107, 108, command_id, state); });
}
void RemoteAdmin::cOutTaskDelivered(std::string_view command_id, std::int32_t state) {
  Guarded(rt_.log(), "cOutTaskDelivered", [&] { Receipt(1600, 110, 111, 112, command_id, state); });
}

// ---- the common steps ----

void RemoteAdmin::Enqueue(Step step) {
  waiting_.push_back(std::move(step));
  if (!running_) RunNext();  // else the step under way starts it when it ends
}

void RemoteAdmin::RunNext() {
  if (waiting_.empty()) return;
  Step next = std::move(waiting_.front());
  waiting_.pop_front();
  running_ = true;
  next([this] {
    running_ = false;
    RunNext();
  });
}

void RemoteAdmin::Confirm(int kind, const char* option, const std::string& question,
                          std::function<void(bool accepted)> answered) {
  const ClientPolicy& policy = rt_.state().policy;
  const auto k = static_cast<std::size_t>(kind);
  const bool block_rules = !policy.ConfirmUseOption[k];
  // Anyone on the network can send a datagram: without a server only the settings block
  // waives the question.
  bool must = false;
  if (block_rules) must = policy.ConfirmRequired[k];
  else must = !ServerMode() || rt_.links().dispatcher().bMustConfirmReceive(kind);
  if (!must) {
    answered(rt_.links().dispatcher().cFeatureAllowed(kFeatureRemoteAdmin));
    return;
  }
  const bool show_box = !block_rules && ServerMode();
  rt_.core_windows().TFConfirmExecute(
      nullptr, question, true, show_box,
      [this, option, show_box, answered = std::move(answered)](ConfirmAnswer answer, bool show_again) {
        if (show_box && !show_again) rt_.settings().SetOption(option, false);
        // The policy may have changed while the question was open.
        answered(answer == ConfirmAnswer::kYes && rt_.links().dispatcher().cFeatureAllowed(kFeatureRemoteAdmin));
      });
}

void RemoteAdmin::EnqueueQuestion(const char* where, int kind, const char* option, std::string question,
                                  std::function<void(bool accepted)> act) {
  Enqueue([this, where, kind, option, question = std::move(question), act = std::move(act)](
              const std::function<void()>& ended) {
    bool asked = false;  // a question that fails to open ends its step at once
    Guarded(rt_.log(), where, [&] {
      Confirm(kind, option, question, [this, where, act, ended](bool accepted) {
        Guarded(rt_.log(), where, [&] { act(accepted); });
        ended();
      });
      asked = true;
    });
    if (!asked) ended();
  });
}

void RemoteAdmin::Notice(const std::string& sender_uid, const std::string& text) {
  RecipientList sender;
  ObjectsAddObject(sender, DirectoryName(sender_uid), sender_uid);
  rt_.core_windows().cMessageSimple(sender, text, text, true, true, true);
}

namespace {

// The sender's notice: a command that was accepted but could not be carried out says so; it
// was not ignored, and it was not done.
std::string Outcome(bool accepted, bool done, std::string_view performed, std::string_view failed,
                    std::string_view ignored) {
  return std::string(done ? performed : accepted ? failed : ignored);
}

}  // namespace

// ---- handlers ----

void RemoteAdmin::InRun(const TaggedRecord& record) {
  Guarded(rt_.log(), "InRun", [&] {
    const bool receipt = record.cGetBoolean(5);
    const std::string command_line = Text(record, 100);
    const std::string sender = Text(record, 102);
    const std::string command_id = Text(record, 103);
    cOutRunDelivered(command_id, kDeliveryReceived);
    // A link opens in the web browser, and only as a web address.
    const bool link = IsURL(command_line) != 0;
    const std::string web = link ? WebLink(command_line) : std::string();
    const std::string file = WithEnv(ExtractFilename(command_line));
    const std::vector<std::string> arguments = SplitArguments(WithEnv(ExtractParameters(command_line)));
    const std::string shown = link ? (web.empty() ? command_line : web) : ShowCommand(file, arguments);
    EnqueueQuestion("InRun", kConfirmRun, "CConfirmRun",
                    "Okay to run \"" + shown + "\", sent by " + DirectoryName(sender) + "?", [=, this](bool accepted) {
                      bool done = false;
                      if (accepted) {
                        done = link ? !web.empty() && system_.starter->OpenLink(web)
                                    : system_.starter->Start(file, arguments);
                        if (!done) rt_.log().cWriteLog(ExceptionText("could not start " + shown, "InRun"));
                      }
                      if (receipt)
                        Notice(sender, Outcome(accepted, done, "Run Executed: (", "Run Failed: (", "Run Ignored: (") +
                                           command_line + ")");
                      if (done) cOutRunDelivered(command_id, kDeliveryPerformed);
                      if (!accepted) cOutRunDelivered(command_id, kDeliveryDenied);
                    });
  });
}

void RemoteAdmin::InReboot(const TaggedRecord& record) {
  Guarded(rt_.log(), "InReboot", [&] {
    const bool receipt = record.cGetBoolean(5);
    RebootChoice choice;
    choice.force = record.cGetBoolean(101);
    choice.power_off = record.cGetBoolean(102);
    choice.restart = record.cGetBoolean(103);
    choice.shutdown = record.cGetBoolean(104);
    const std::string sender = Text(record, 105);
    const std::string command_id = Text(record, 106);
    cOutRebootDelivered(command_id, kDeliveryReceived);
    EnqueueQuestion("InReboot", kConfirmReboot, "CConfirmReboot",
                    "Okay to reboot, sent by " + DirectoryName(sender) + "?", [=, this](bool accepted) {
                      bool done = false;
                      if (accepted) {
                        done = system_.power->Exit(RebootAction(choice), choice.force);
                        if (!done) rt_.log().cWriteLog(ExceptionText("the system refused the reboot", "InReboot"));
                      }
                      if (receipt)
                        Notice(sender,
                               Outcome(accepted, done, "Reboot Performed:", "Reboot Failed:", "Reboot Ignored:"));
                      if (done) cOutRebootDelivered(command_id, kDeliveryPerformed);
                      if (!accepted) cOutRebootDelivered(command_id, kDeliveryDenied);
                    });
  });
}

void RemoteAdmin::InTask(const TaggedRecord& record) {
  Guarded(rt_.log(), "InTask", [&] {
    const std::vector<std::string> to_close = Texts(record, 104);
    const std::vector<std::string> to_end = Texts(record, 105);
    const bool receipt = record.cGetBoolean(5);
    const std::string sender = Text(record, 107);
    const std::string command_id = Text(record, 110);
    cOutTaskDelivered(command_id, kDeliveryReceived);
    EnqueueQuestion("InTask", kConfirmTasks, "CConfirmTasks",
                    "Okay to close tasks, sent by " + DirectoryName(sender) + "?", [=, this](bool accepted) {
                      bool done = accepted;
                      if (accepted) {
                        for (const std::string& name : to_close) done = TerminateTasks(name, false) && done;
                        for (const std::string& name : to_end) done = TerminateTasks(name, true) && done;
                      }
                      if (accepted && !done)
                        rt_.log().cWriteLog(ExceptionText("not every task could be closed", "InTask"));
                      if (receipt)
                        Notice(sender, Outcome(accepted, done, "Close Tasks Performed:", "Close Tasks Failed:",
                                               "Close Tasks Ignored:"));
                      if (done) cOutTaskDelivered(command_id, kDeliveryPerformed);
                      if (!accepted) cOutTaskDelivered(command_id, kDeliveryDenied);
                    });
  });
}

void RemoteAdmin::InTaskQuery(const TaggedRecord& record) {
  // Read first: handlers below pump events, and another datagram may arrive meanwhile.
  const std::string source = rt_.links().link().datagram_source;
  Guarded(rt_.log(), "InTaskQuery", [&] {
    const std::string querier = Text(record, 10);
    const std::string filter = Text(record, 101);
    const std::string query = Text(record, 106);
    const bool include_sender = record.cGetBoolean(108);
    const std::string own = OwnUID();
    if (SameText(querier, own) && !include_sender) return;
    const std::vector<std::string> names = TaskNames(system_.windows->List(), filter);
    if (names.empty()) return;
    const std::string channel = CreateUniqueID();
    auto& channels = rt_.links().channels();
    // Without a server the answer goes back where the query came from, never to an address
    // the query names. The querier's Join goes the same way first: a broadcast Join and a
    // unicast answer reach different sockets in no set order, and an answer on a channel the
    // querier does not know yet is dropped.
    const std::string_view reply_to = ServerMode() ? std::string_view{} : std::string_view(source);
    channels.cOutJoinUID(channel, querier, reply_to);
    if (include_sender) {
      channels.cOutJoinSelf(channel);
      channels.AddChannel(channel);
    }
    TaggedRecord answer = TaggedRecord::WithMessage(105);
    answer.AddString(9, channel).AddString(10, own).AddString(106, query).AddString(100, OwnIdentity());
    for (const std::string& name : names) answer.AddString(103, name);
    Send(answer, reply_to);
    channels.cOutLeaveAll(channel);
  });
}

void RemoteAdmin::InTaskQueryResponse(const TaggedRecord& record) {
  Guarded(rt_.log(), "InTaskQueryResponse", [&] {
    const std::string uid = Text(record, 10);
    const std::string query = Text(record, 106);
    const std::vector<std::string> names = Texts(record, 103);
    for (TaskAnswerSink* sink : sinks_) {
      if (sink->QueryID() != query) continue;
      sink->AddTaskAnswer(DirectoryName(uid), uid, names);
      return;
    }
  });
}

// ---- closing and ending ----

bool RemoteAdmin::TerminateTasks(const std::string& text, bool terminate) {
  bool ok = true;
  const bool ran = Guarded(rt_.log(), "TerminateHandle", [&] {
    const std::string wanted = UpperCase(text);
    const std::int64_t self = ::getpid();
    for (const DesktopWindow& window : system_.windows->List()) {
      if (window.pid == self) continue;  // never our own windows
      if (UpperCase(window.title.substr(0, kMaxTitle)).find(wanted) == std::string::npos) continue;
      const bool sent = terminate ? TerminateHandle(window) : system_.windows->Close(window.id);
      ok = ok && sent;
    }
  });
  return ran && ok;
}

bool RemoteAdmin::TerminateHandle(const DesktopWindow& window) {
  // Only a process of our own user on this machine, and never this one.
  if (window.pid <= 0 || window.pid == ::getpid()) return false;
  if (system_.processes->Owner(window.pid) != static_cast<std::int64_t>(::getuid())) {
    rt_.log().cWriteLog(ExceptionText("process " + std::to_string(window.pid) + " is not the user's own",
                                      "TerminateHandle"));
    return false;
  }
  return system_.processes->Terminate(window.pid);
}

}  // namespace tavrel::client
