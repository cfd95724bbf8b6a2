#pragma once
// Application-sharing sessions (1804 to 1822) and voice conferences (1900): the session list
// with its members, every sender and handler, the host's and the viewers' start of the remote
// control program, and the start of the voice program. The session window comes in through
// AppShareWindow; no widgets here. Viewers reach the host with one-time tokens that the host
// hands to its program and names to each member alone, in extra tags of its own 1822.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "client/collab/chat_rooms.h"
#include "client/core/window_services.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

class ClientRuntime;
class ProgramWindows;

inline constexpr std::int32_t kMsgAppShareUserSet = 1804;
inline constexpr std::int32_t kMsgAppShareWindowShow = 1805;
inline constexpr std::int32_t kMsgAppShareUsersAnnounce = 1806;
inline constexpr std::int32_t kMsgAppShareUserControls = 1810;
inline constexpr std::int32_t kMsgAppShareUserExpel = 1811;
inline constexpr std::int32_t kMsgAppShareLeave = 1812;
inline constexpr std::int32_t kMsgAppShareUserLeave = 1816;
inline constexpr std::int32_t kMsgAppShareMakeHost = 1821;
inline constexpr std::int32_t kMsgAppShareConnectHost = 1822;
inline constexpr std::int32_t kMsgVoiceConnectHost = 1900;
// Extra tags of 1822, in pairs: a member's UID, then the token its viewer presents.
inline constexpr std::int32_t kTagViewerUID = 130;
inline constexpr std::int32_t kTagViewerToken = 131;

// Member row images.
inline constexpr int kAppShareImageNoControl = 6;
inline constexpr int kAppShareImageControl = 74;

inline constexpr int kVoiceWaitSeconds = 5;

inline constexpr std::string_view kAppShareInvitation =
    "You have been invited to enter an application sharing session, Proceed?";
inline constexpr std::string_view kAppShareHostQuestion = "You have been requested to host an application share, Proceed?";
inline constexpr std::string_view kAppShareCloseAll = "Completely close this Application Sharing session for all participants?";
inline constexpr std::string_view kVoiceInvitation = "You have been invited to join a voice conference, proceed?";

struct TAppShareUser {
  bool Node = false;  // the member has a row in the window's member list
  std::string Identity;
  std::string UID;
  std::string HostAddress;
  bool Control = false;
};

class AppShareWindow;

struct TAppShare {
  std::string AppShareID;
  std::string Owner;
  std::unique_ptr<AppShareWindow> Window;
  bool WindowShown = false;
  std::map<std::string, TAppShareUser, CaseLess> Users;
  bool HostSet = false;
  bool Joined = false;
  std::string HostUID;
};

// What the model asks of a session window.
class AppShareWindow {
 public:
  virtual ~AppShareWindow() = default;
  virtual void AddUserRow(const TAppShareUser& member, int image) = 0;
  virtual void SetUserImage(std::string_view uid, int image) = 0;
  virtual void RemoveUserRow(std::string_view uid) = 0;
  virtual void ClearUserRows() = 0;
  virtual void SetOwnerButtons(bool owner) = 0;
  // Shows the window; its show path calls AppSharing::WindowShown.
  virtual void ShowNow() = 0;
  // The proceed prompt with the window as its target, without waiting: its answer, and its
  // closing, come back through AppSharing::ProceedAnswered.
  virtual void ShowProceed(std::string_view text) = 0;
  // Closes the window; its close path calls AppSharing::WindowClosed.
  virtual void CloseWindow() = 0;
};

class AppShareWindowFactory {
 public:
  virtual ~AppShareWindowFactory() = default;
  virtual std::unique_ptr<AppShareWindow> CreateAppShareWindow(std::string_view id) = 0;
  // The owner's topmost question before closing for everybody; `ask_again` is the box.
  // It returns at once; `answered` gets Yes and the box's state once the user answered.
  virtual void ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) = 0;
};

// The host's switches from the options; the viewer's from the host member.
struct AppShareOptions {
  bool timer = false;
  std::string timer_text;
  std::string local_address;  // "/LOCALHOST=" when the alternative interface is used
  bool cursor = false;
};
std::vector<std::string> AppShareHostLine(const AppShareOptions& options);
std::vector<std::string> AppShareViewerLine(bool control, std::string_view host_address,
                                            std::string_view host_identity, std::string_view local_address);
std::vector<std::string> VoiceServerLine(std::string_view own_address, std::string_view identity,
                                         std::string_view local_address);
std::vector<std::string> VoiceClientLine(std::string_view host_address, std::string_view identity,
                                         std::string_view local_address);

class AppSharing {
 public:
  AppSharing(ClientRuntime& runtime, ProgramWindows& windows);
  ~AppSharing();

  void set_window_factory(AppShareWindowFactory* factory) { factory_ = factory; }
  void set_do_not_disturb(std::function<bool()> on) { do_not_disturb_ = std::move(on); }

  // Local model.
  TAppShare* SearchAppShare(std::string_view id);
  TAppShare* AddAppShare(std::string_view id, std::string_view owner);
  void DeleteAppShare(std::string_view id);
  TAppShareUser* AddAppShareUser(std::string_view id, std::string_view uid);
  TAppShareUser* SearchAppShareUser(std::string_view id, std::string_view uid);
  void DeleteAppShareUser(std::string_view id, std::string_view uid);
  void DeleteAppShareUserNodes(std::string_view id);
  void cAppShareShowUser(std::string_view id, std::string_view uid);
  void cAppShareUserControls(std::string_view id, std::string_view uid, bool flag);
  const std::map<std::string, TAppShare, CaseLess>& sessions() const { return sessions_; }
  bool IsOwner(std::string_view id);

  // Starters.
  std::string cOutAppShareCreate(const RecipientList& objects);
  std::string cOutVoiceCreate(const RecipientList& objects);

  // Senders.
  void cOutAppShareWindowShow(std::string_view id);
  void cOutAppShareUsersAnnounce(std::string_view id);
  void cOutAppShareUserAdd(std::string_view id);
  void cOutAppShareUserControls(std::string_view id, std::string_view uid, bool granted);
  void cOutAppShareUserExpel(std::string_view id, std::string_view uid);
  void cOutAppShareLeave(std::string_view id, bool close_all);
  void cOutAppShareUserLeave(std::string_view id);
  void cOutAppShareMakeHost(std::string_view id, std::string_view uid);
  // 1822 to one member on a fresh channel announced with it alone, naming only its token.
  void cOutAppShareConnectViewer(std::string_view id, std::string_view uid, std::string_view token, bool close_channel);

  // Handlers.
  void cInAppShareUserSet(const TaggedRecord& record);
  void cInAppShareWindowShow(const TaggedRecord& record);
  void cInAppShareUsersAnnounce(const TaggedRecord& record);
  void cInAppShareUserControls(const TaggedRecord& record);
  void cInAppShareUserExpel(const TaggedRecord& record);
  void cInAppShareLeave(const TaggedRecord& record);
  void cInAppShareUserLeave(const TaggedRecord& record);
  void cInAppShareMakeHost(const TaggedRecord& record);
  // Starts this client's host for the session, or hands the running one the viewers' tokens.
  void MakeHost(const std::string& id);
  // The rest of the own leave, once any question about closing for all is answered.
  void FinishOwnLeave(const std::string& id);
  void cInAppShareConnectHost(const TaggedRecord& record);
  void cInVoiceConnectHost(const TaggedRecord& record);

  // The window's own events.
  void WindowShown(std::string_view id);
  void WindowClosed(std::string_view id);
  // The invitation's proceed prompt: 0 Yes shows the window, 1 No leaves the session channel;
  // every answer (2 for Cancel or a closed prompt) ends the prompt.
  void ProceedAnswered(std::string_view id, int answer);
  // Users dropped on the member list (owner only): added to the channel and invited.
  void UserDrop(std::string_view id, const RecipientList& objects);

  ClientRuntime& runtime() { return rt_; }
  std::string own_uid() const;
  std::string own_identity() const;

 private:
  TaggedRecord Head(std::int32_t number, std::string_view id) const;
  void Send(const TaggedRecord& record);
  std::string OwnAddress() const;
  std::string AnnouncedAddress();
  std::string LocalAddressSwitch();
  bool Option(std::string_view control);
  void cAppShareWindowShow(TAppShare& session);
  void Bury(std::unique_ptr<AppShareWindow> window);

  ClientRuntime& rt_;
  ProgramWindows& windows_;
  AppShareWindowFactory* factory_ = nullptr;
  std::function<bool()> do_not_disturb_;
  std::map<std::string, TAppShare, CaseLess> sessions_;
  std::vector<std::unique_ptr<AppShareWindow>> closed_windows_;
  std::set<std::string, CaseLess> prompting_;  // sessions whose invitation prompt is open
  QObject context_;
};

}  // namespace tavrel::client
