#include "client/core/headless_windows.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client_fixture.h"

namespace tavrel::client {
namespace {

using testing::ClientFixture;

TEST(HeadlessCollaboration, TakesEveryHandlerAndRecordsItsRecord) {
  HeadlessCollaboration c;
  using Handler = void (CollaborationServices::*)(const TaggedRecord&);
  // Each row pairs a handler with the message number to feed it and the name its log entry must
  // start with, so entry i can be checked as "name number" against row i.
  const struct {
    Handler handler;
    std::int32_t message;
    const char* name;
  } handlers[] = {
      {&CollaborationServices::InRun, 102, "InRun"},
      {&CollaborationServices::InReboot, 103, "InReboot"},
      {&CollaborationServices::InTaskQuery, 104, "InTaskQuery"},
      {&CollaborationServices::InTaskQueryResponse, 105, "InTaskQueryResponse"},
      {&CollaborationServices::InTask, 106, "InTask"},
      {&CollaborationServices::cInRemote, 108, "cInRemote"},
      {&CollaborationServices::cInRemoteConnect, 109, "cInRemoteConnect"},
      {&CollaborationServices::cInRemoteApproved, 110, "cInRemoteApproved"},
      {&CollaborationServices::cInRemotePasswordResponse, 112, "cInRemotePasswordResponse"},
      {&CollaborationServices::cInRemotePasswordRequest, 113, "cInRemotePasswordRequest"},
      {&CollaborationServices::cInRemoteSettings, 114, "cInRemoteSettings"},
      {&CollaborationServices::cInUserDelete, 803, "cInUserDelete"},
      {&CollaborationServices::cInChatTitle, 901, "cInChatTitle"},
      {&CollaborationServices::cInChatKeys, 902, "cInChatKeys"},
      {&CollaborationServices::cInChatKey, 903, "cInChatKey"},
      {&CollaborationServices::cInChatUserSet, 904, "cInChatUserSet"},
      {&CollaborationServices::cInChatWindowShow, 905, "cInChatWindowShow"},
      {&CollaborationServices::cInChatUsersAnnounce, 906, "cInChatUsersAnnounce"},
      {&CollaborationServices::cInChatUserListening, 907, "cInChatUserListening"},
      {&CollaborationServices::cInChatUserWindowShow, 908, "cInChatUserWindowShow"},
      {&CollaborationServices::cInChatUserModerator, 909, "cInChatUserModerator"},
      {&CollaborationServices::cInChatUserParticipants, 910, "cInChatUserParticipants"},
      {&CollaborationServices::cInChatUserExpel, 911, "cInChatUserExpel"},
      {&CollaborationServices::cInChatLeave, 912, "cInChatLeave"},
      {&CollaborationServices::cInChatRoomSet, 914, "cInChatRoomSet"},
      {&CollaborationServices::cInChatUserLeave, 916, "cInChatUserLeave"},
      {&CollaborationServices::cInChatHistorySet, 918, "cInChatHistorySet"},
      {&CollaborationServices::cInChatCountSet, 919, "cInChatCountSet"},
      {&CollaborationServices::cInChatRoomDelete, 920, "cInChatRoomDelete"},
      {&CollaborationServices::cInChatPasswordSet, 921, "cInChatPasswordSet"},
      {&CollaborationServices::cInChatJoinPasswordApproved, 923, "cInChatJoinPasswordApproved"},
      {&CollaborationServices::cInChatAnnounceState, 924, "cInChatAnnounceState"},
      {&CollaborationServices::cInChatJoinUserApproved, 926, "cInChatJoinUserApproved"},
      {&CollaborationServices::cInAppShareUserSet, 1804, "cInAppShareUserSet"},
      {&CollaborationServices::cInAppShareWindowShow, 1805, "cInAppShareWindowShow"},
      {&CollaborationServices::cInAppShareUsersAnnounce, 1806, "cInAppShareUsersAnnounce"},
      {&CollaborationServices::cInAppShareUserControls, 1810, "cInAppShareUserControls"},
      {&CollaborationServices::cInAppShareUserExpel, 1811, "cInAppShareUserExpel"},
      {&CollaborationServices::cInAppShareLeave, 1812, "cInAppShareLeave"},
      {&CollaborationServices::cInAppShareUserLeave, 1816, "cInAppShareUserLeave"},
      {&CollaborationServices::cInAppShareMakeHost, 1821, "cInAppShareMakeHost"},
      {&CollaborationServices::cInAppShareConnectHost, 1822, "cInAppShareConnectHost"},
      {&CollaborationServices::cInVoiceConnectHost, 1900, "cInVoiceConnectHost"},
  };
  // Calling through the base reference makes each pointer-to-member call dispatch to
  // HeadlessCollaboration's override, which is what records the call.
  CollaborationServices& services = c;
  for (const auto& h : handlers) (services.*h.handler)(TaggedRecord::WithMessage(h.message));
  services.cOutChatRoomGet();
  services.cInitFRooms();
  // Two entries beyond the table come from cOutChatRoomGet and cInitFRooms, in that order; only
  // the last one's text is checked.
  ASSERT_EQ(c.calls().size(), std::size(handlers) + 2);
  for (std::size_t i = 0; i < std::size(handlers); ++i)
    EXPECT_EQ(c.calls()[i], std::string(handlers[i].name) + " " + std::to_string(handlers[i].message));
  EXPECT_EQ(c.calls().back(), "cInitFRooms");
}

// The script holds one answer per prompt, so every prompt's second call finds its queue empty and
// takes the cancelled path.
TEST_F(ClientFixture, HeadlessPromptsAnswerFromTheScriptThenCancel) {
  windows_.script().logon.push_back({true, "anna", "pw"});
  windows_.script().confirm.push_back({ConfirmAnswer::kYes, false});
  windows_.script().edit.push_back("Sales");
  windows_.script().password.push_back("new");
  windows_.script().location.push_back("{L1}");
  // Each prompt answers before it returns; what was given, or nothing after Cancel.
  const auto logon = [&] {
    // Starting from ok = true lets the second logon prove the callback ran and reported ok =
    // false.
    LogonAnswer given{true, "", ""};
    windows_.TFLogon(nullptr, "anna", false, [&](LogonAnswer answer) { given = std::move(answer); });
    return given;
  };
  const auto confirm = [&](std::string_view prompt, bool show_box) {
    // Starting from kClosed shows that the second confirm's kCancel came from the callback.
    std::pair<ConfirmAnswer, bool> given{ConfirmAnswer::kClosed, true};
    windows_.TFConfirmExecute(nullptr, prompt, true, show_box,
                              [&](ConfirmAnswer answer, bool again) { given = {answer, again}; });
    return given;
  };
  const auto edit = [&] {
    // The edit and password prompts leave nullopt only when their callback is never called, so
    // nullopt here means cancel gave no answer.
    std::optional<std::string> given;
    windows_.TFEditExecute(nullptr, "Add Workgroup", "Workgroup", "Specify", "x", [&](std::string item) { given = item; });
    return given;
  };
  const auto password = [&] {
    std::optional<std::string> given;
    windows_.TFPasswordExecute([&](std::string typed) { given = typed; });
    return given;
  };
  const auto location = [&](bool with_connect) {
    // Starting from "unanswered" tells a callback that passed nullopt apart from one never called;
    // the second location call does call back, with nullopt.
    std::optional<std::string> given = "unanswered";
    windows_.TFLocExecute(with_connect, [&](std::optional<std::string> id) { given = std::move(id); });
    return given;
  };
  const auto combo = [&](std::vector<std::string> items) {
    std::optional<int> given;
    windows_.TFComboExecute(nullptr, "Macros", "Run", "Choose", items, [&](int index) { given = index; });
    return given;
  };
  EXPECT_EQ(logon().password, "pw");
  EXPECT_FALSE(logon().ok);
  EXPECT_EQ(confirm("Okay to run", true), std::make_pair(ConfirmAnswer::kYes, false));
  EXPECT_EQ(confirm("Okay to run", true).first, ConfirmAnswer::kCancel);
  EXPECT_EQ(edit(), "Sales");
  EXPECT_EQ(edit(), std::nullopt);
  EXPECT_EQ(password(), "new");
  EXPECT_EQ(password(), std::nullopt);
  EXPECT_EQ(location(true), "{L1}");
  EXPECT_EQ(location(true), std::nullopt);
  EXPECT_TRUE(windows_.Called("TFConfirm.Execute \"Okay to run\""));
  // A question that is not remembered, the locations dialog without Connect, the list prompt
  // (an empty list answers -1).
  confirm("Try again?", false);
  EXPECT_TRUE(windows_.Called("TFConfirm.Execute \"Try again?\" (no box)"));
  location(false);
  EXPECT_TRUE(windows_.Called("TFLoc.Execute (no Connect)"));
  // Three scripted answers for three calls: 1 is returned for two items, the scripted 5 is not
  // returned when the list is empty, and nullopt leaves the callback uncalled.
  windows_.script().combo = {1, 5, std::nullopt};
  EXPECT_EQ(combo({"a", "b"}), 1);
  EXPECT_EQ(combo({}), -1);
  EXPECT_EQ(combo({"a"}), std::nullopt);
}

TEST_F(ClientFixture, HeadlessComposerLoadsAMessageFile) {
  const std::string file = dir_.File("msg.txt");
  std::ofstream(file, std::ios::binary) << " /subject = Lunch // today\r\n/BODY=Pizza at one\r\n/body= see http://x\r\n"
                                           "/REPLY=\r\n/RECEIPT=\r\n/TO=Sales\r\n/OBJECT=G=Sales\r\n/OBJECT={UID}\r\n"
                                           "/TO=Bob\r\nno equals sign\r\n";
  // The "old" recipient given here is gone after loading, since only the file's two /TO entries
  // remain.
  const WindowId composer = windows_.cCreateMessageOut({{"old", {"x"}}});
  windows_.CAPIToMessage(composer, file);
  windows_.BSendClick(composer);
  const HeadlessComposer& c = windows_.composers().at(composer);
  EXPECT_EQ(c.subject, "Lunch");
  EXPECT_EQ(c.body, "Pizza at one\r\nsee http:\r\n");
  // An empty /REPLY= turns replies off, while an empty /RECEIPT= turns the receipt on.
  EXPECT_FALSE(c.reply_allowed);
  EXPECT_TRUE(c.receipt);
  ASSERT_EQ(c.recipients.size(), 2u);
  EXPECT_EQ(c.recipients[0].display, "Sales");
  EXPECT_EQ(c.recipients[0].objects, (std::vector<std::string>{"G=Sales", "{UID}"}));
  EXPECT_TRUE(c.recipients[1].objects.empty());
  EXPECT_TRUE(c.sent);
}

TEST_F(ClientFixture, HeadlessAutoReplyMacrosAndSideBar) {
  TaggedRecord message = TaggedRecord::WithMessage(100);
  message.AddString(105, "Plans").AddString(103, "Bob").AddString(109, "{BOB}");
  // With no auto-reply text set, no composer is created.
  windows_.cSendAutoReply(message);
  EXPECT_TRUE(windows_.composers().empty());
  windows_.set_auto_reply("I am away from my desk.");
  windows_.cSendAutoReply(message);
  ASSERT_EQ(windows_.composers().size(), 1u);
  const HeadlessComposer& reply = windows_.composers().begin()->second;
  // The subject is "RE: " plus field 105 plus " (AutoReply)", and the recipient object comes from
  // field 109.
  EXPECT_EQ(reply.subject, "RE: Plans (AutoReply)");
  EXPECT_EQ(reply.body, "I am away from my desk.");
  EXPECT_EQ(reply.recipients[0].objects, std::vector<std::string>{"{BOB}"});
  EXPECT_TRUE(reply.sent);
  TaggedRecord echo = TaggedRecord::WithMessage(100);
  echo.AddString(105, "RE: Plans (AutoReply)");
  // A message whose subject is already an auto-reply gets no reply, so the composer count stays at
  // one.
  windows_.cSendAutoReply(echo);
  EXPECT_EQ(windows_.composers().size(), 1u);

  TaggedRecord link = TaggedRecord::WithMessage(1401);
  // Only field 100 names the macro; field 101 is not used.
  link.AddString(101, "ignored").AddString(100, "{MACRO}");
  cInMacroLink(windows_, link);
  EXPECT_TRUE(windows_.Called("ExecuteMacro \"{MACRO}\""));
  TaggedRecord repeated = TaggedRecord::WithMessage(1401);
  repeated.AddString(100, "{FIRST}").AddString(100, "{LAST}");
  cInMacroLink(windows_, repeated);  // a repeated id: the last one counts
  EXPECT_TRUE(windows_.Called("ExecuteMacro \"{LAST}\""));
  EXPECT_FALSE(windows_.Called("ExecuteMacro \"{FIRST}\""));

  // The side-bar search ignores case, and FreeSBItem removes the item so a later search fails.
  const auto item = windows_.SearchSBItem("voice conference");
  ASSERT_TRUE(item);
  windows_.FreeSBItem(*item);
  EXPECT_FALSE(windows_.SearchSBItem("Voice Conference"));
  EXPECT_FALSE(windows_.SearchSBGroup("Nothing"));

  RecipientList list;
  // The list keeps one entry per object id, so adding "{BOB}" again under another display name
  // leaves one entry.
  ObjectsAddObject(list, "Bob", "{BOB}");
  ObjectsAddObject(list, "Robert", "{BOB}");
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(ClientFixture, HeadlessGroupNodesFollowThePolicy) {
  // Only directory kind 'D' is enabled, so a name led by "N=" gets no node.
  windows_.set_enabled_directory_kinds({'D'});
  // Creating "G=Sales.D=CORP.Domain" also makes its parent groups findable, matched without regard
  // to case.
  const auto node = windows_.CreateGroupNode("G=Sales.D=CORP.Domain");
  ASSERT_TRUE(node);
  EXPECT_TRUE(windows_.SearchGroup("d=corp.domain"));
  EXPECT_TRUE(windows_.SearchGroup("Domain"));
  // Asking again in another case returns the existing node rather than a second one.
  EXPECT_EQ(windows_.CreateGroupNode("g=sales.d=corp.domain"), node);
  EXPECT_FALSE(windows_.CreateGroupNode("N=Staff.Tree"));
  // Hiding domain objects refuses "D=" names even though 'D' is enabled.
  state_.policy.DomainObjectsHidden = true;
  EXPECT_FALSE(windows_.CreateGroupNode("D=LAB.Domain"));
  // Once status receive is disabled, even "W=Users" gets no node.
  state_.policy.StatusReceiveDisabled = true;
  EXPECT_FALSE(windows_.CreateGroupNode("W=Users"));
  windows_.DeleteGroup("Domain");
  EXPECT_FALSE(windows_.SearchGroup("Domain"));
}

TEST_F(ClientFixture, HeadlessViewersCascade) {
  const WindowId first = windows_.cCreateMessageIn();
  // The first cascaded viewer sits at left 0; each next one is offset by 20 both across and down.
  windows_.cCascade(first);
  EXPECT_EQ(windows_.viewers().at(first).left, 0);
  const WindowId second = windows_.cCreateMessageIn();
  windows_.cCascade(second);
  EXPECT_EQ(windows_.viewers().at(second).left, 20);
  EXPECT_EQ(windows_.viewers().at(second).top, 20);
  TaggedRecord message = TaggedRecord::WithMessage(100);
  message.AddString(103, "Bob");
  windows_.cStreamToMessage(second, message);
  EXPECT_EQ(windows_.LFrom(second), "Bob");
  // An empty record clears the From text rather than keeping the old sender.
  windows_.cStreamToMessage(second, TaggedRecord{});
  EXPECT_EQ(windows_.LFrom(second), "");
  windows_.SetHistoryItem(second, "{ITEM}");
  windows_.SetNavigating(second, true);
  EXPECT_EQ(windows_.HistoryItem(second), "{ITEM}");
  EXPECT_TRUE(windows_.Navigating(second));
}

}  // namespace
}  // namespace tavrel::client
