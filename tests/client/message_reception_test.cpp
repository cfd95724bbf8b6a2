// Message reception on a logged-on client whose server is a listener the test plays: the
// receipt and its tags, expiry at the edge, the return receipt, filing, showing, prompting,
// placement, balloons, the expiry of open windows and the Inform notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "client/core/form_storage.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/body_text.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

constexpr double kNow = 46000.5;  // a fixed date-time for the client's clock
// One second as a fraction of a day, since 86400 seconds make a day.
constexpr double kSecond = 1.0 / 86400.0;
const std::string kSender = "{51515151-0000-0000-0000-000000000001}";

// Each test starts from a logged-on client whose clock is fixed at kNow and whose server is played
// by server_.
class ReceptionTest : public ListenerSession {
 protected:
  void SetUp() override {
    client_.set_clock(kNow);
    Handshake(kCipherFixedStream);
    // Waits for the session to be approved.
    ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
    // Drains every record the client sent during logon, until 300 ms pass with none, so NextOf
    // sees only what the test's messages cause.
    while (auto next = Next(300)) {
    }
  }

  // The sender's uid in tag 109 is what the return receipt is sent to, and the sent time is five
  // seconds before kNow.
  static TaggedRecord Message(const std::string& mid, const std::string& subject) {
    TaggedRecord r = TaggedRecord::WithMessage(100);
    r.AddString(9, "{C0000000-0000-0000-0000-000000000001}").AddString(101, mid).AddString(103, "Anna");
    r.AddString(109, kSender).AddString(105, subject).AddDateTime(106, kNow - 5 * kSecond);
    r.AddStream(104, "<html><body>Hello<br>there</body></html>");
    return r;
  }
  // The next record of that number the client sent.
  std::optional<TaggedRecord> NextOf(std::int32_t number) {
    while (auto next = Next()) {
      if (next->first.MessageNumber() == number) return next->first;
    }
    return std::nullopt;
  }
  // Writes the option straight into the store under the FOptions form as "<name>.Checked".
  void SetOption(const char* name, bool on) {
    client_.rt().store().WriteBool(FormKey("FOptions"), std::string(name) + ".Checked", on);
  }
  std::size_t InboxItems() { return client_.rt().panes().Rows(kFolderInbox).size(); }
};

TEST_F(ReceptionTest, ReceiptComesFirstWithItsTagsInOrderAndTheMessageIsFiledAndShown) {
  server_.Send(Message("{M-1}", "Lunch"), kCipherFixedStream);
  // 405 is the receipt; the test reads it before checking filing, since the receipt is the first
  // record the client sends back.
  const auto receipt = NextOf(405);
  ASSERT_TRUE(receipt);
  std::vector<std::int32_t> tags;
  receipt->ForEachPair([&](std::int32_t tag, ByteView) {
    tags.push_back(tag);
    return true;
  });
  // The tags are checked in the order the receipt holds them, not just for being there.
  EXPECT_EQ(tags, (std::vector<std::int32_t>{101, 10, 17, 122, 123}));
  EXPECT_EQ(receipt->cGetString(101), "{M-1}");
  EXPECT_EQ(receipt->cGetString(10), client_.uid());
  EXPECT_EQ(receipt->cGetInteger(122), kDeliveryDelivered);
  // The receipt time is the client's clock, which SetUp fixed at kNow.
  EXPECT_DOUBLE_EQ(receipt->cGetDateTime(123), kNow);
  ASSERT_TRUE(WaitUntil([&] { return InboxItems() == 1; }, kWait));
  EXPECT_EQ(client_.rt().history().unread_count(), 1);
  EXPECT_EQ(client_.rt().windows().viewers().size(), 1u);
  EXPECT_TRUE(client_.rt().session_window().message_animation());
  EXPECT_EQ(client_.rt().state().run.Tray, TrayState::kMessage) << "the tray's double click opens it";
}

// Each case sends a message sent `seconds_ago` seconds ago that expires `minutes` minutes after it
// was sent. `state` is the receipt's tag 122, and `inbox` is the number of items filed.
struct ExpiryCase {
  double seconds_ago;
  std::int32_t minutes;
  std::int32_t state;
  std::size_t inbox;
};

class ExpiryEdge : public ReceptionTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(ExpiryEdge, RelativeExpiryDecidesTheReceiptAndTheFiling) {
  const ExpiryCase c = GetParam();
  TaggedRecord message = TaggedRecord::WithMessage(100);
  message.AddString(9, "").AddString(101, "{M-E}").AddString(105, "Soon gone");
  // With 10 minutes the limit is 600 s. 600 is delivered and 601 expired; 600.4 rounds to 600 and
  // is delivered, while 600.6 rounds to 601 and is expired.
  message.AddDateTime(106, kNow - c.seconds_ago * kSecond);
  message.AddBoolean(136, true).AddInteger(137, c.minutes);
  server_.Send(message, kCipherFixedStream);
  const auto receipt = NextOf(405);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->cGetInteger(122), c.state);
  // An expired message is never filed, so there is nothing to wait for; a fixed pause lets a
  // wrongly filed one show up before the count.
  RunFor(200);
  EXPECT_EQ(InboxItems(), c.inbox);
}

INSTANTIATE_TEST_SUITE_P(Edges, ExpiryEdge,
                         ::testing::Values(ExpiryCase{660, 10, kDeliveryExpired, 0},
                                           ExpiryCase{600, 10, kDeliveryDelivered, 1},
                                           ExpiryCase{601, 10, kDeliveryExpired, 0},
                                           // Whole seconds are rounded, not cut.
                                           ExpiryCase{600.4, 10, kDeliveryDelivered, 1},
                                           ExpiryCase{600.6, 10, kDeliveryExpired, 0}));

TEST_F(ReceptionTest, AbsoluteExpiryInThePastGivesStateFive) {
  TaggedRecord message = Message("{M-A}", "Old");
  // The absolute expiry in tag 139 is one second before kNow, so the message is already expired
  // when it arrives.
  message.AddBoolean(138, true).AddDateTime(139, kNow - kSecond);
  server_.Send(message, kCipherFixedStream);
  const auto receipt = NextOf(405);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->cGetInteger(122), kDeliveryExpired);
}

// Messages that arrive together are filed with one commit of the history, and none of their
// receipts goes before that commit: at each receipt the history on the disk holds its message.
// A copy that comes twice among them is filed once and confirmed twice.
TEST_F(ReceptionTest, ABurstIsFiledInOneCommitBeforeAnyOfItsReceipts) {
  const std::string history = client_.rt().history().path();
  // The file's change counter (header bytes 24-27): one more for each transaction committed.
  const auto commits = [&] {
    // The counter is read from the file itself, so it counts commits that reached the disk.
    std::ifstream in(history, std::ios::binary);
    unsigned char bytes[4] = {};
    in.seekg(24);
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    // The four bytes are big-endian; bytes 0,0,1,2 give 258.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  };
  // Reads message ids from the stored records, tag 101, as another connection sees them; before
  // the file exists it gives an empty set.
  const auto filed = [&] {
    std::set<std::string> ids;
    sqlite::Error error;
    auto db = sqlite::Database::Open(history, sqlite::Database::Access::kReadOnly, &error);
    if (!db) return ids;
    auto select = db->Prepare("SELECT \"Stream\" FROM \"MyHistory\"");
    while (select.Step() == sqlite::Statement::Result::kRow) ids.insert(TaggedRecord(select.Bytes(0)).cGetString(101));
    return ids;
  };
  const std::uint32_t before = commits();
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i) {
    server_.Send(Message("{M-B" + std::to_string(i) + "}", "Burst " + std::to_string(i)), kCipherFixedStream);
  }
  // A 21st message repeats {M-B0}, so 21 receipts are read but only 20 distinct ids and 20 items
  // are expected.
  server_.Send(Message("{M-B0}", "Burst 0"), kCipherFixedStream);
  std::set<std::string> receipted;
  for (int i = 0; i <= kBurst; ++i) {
    const auto receipt = NextOf(405);
    ASSERT_TRUE(receipt) << i;
    const std::string mid = receipt->cGetString(101);
    // Each receipt is checked against the disk at the moment it arrives.
    EXPECT_TRUE(filed().contains(mid)) << mid << " receipted before it was on the disk";
    receipted.insert(mid);
  }
  EXPECT_EQ(receipted.size(), static_cast<std::size_t>(kBurst));
  // All 21 messages, the duplicate included, must be filed by a single commit.
  EXPECT_EQ(commits() - before, 1u) << "the burst took more than one commit";
  EXPECT_EQ(InboxItems(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(client_.rt().history().unread_count(), kBurst);
}

TEST_F(ReceptionTest, ReceiptRequestSendsMessageReceivedBackToTheSender) {
  TaggedRecord message = Message("{M-R}", "Budget");
  // Tag 5 asks for a return receipt.
  message.AddBoolean(5, true);
  server_.Send(message, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  // The reply goes out as a join (1) to the sender, a message (100) on the joined channel in tag
  // 9, then a leave (3) of that channel.
  const auto join = NextOf(1);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->cGetString(10), kSender);
  const auto reply = NextOf(100);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cGetString(9), join->cGetString(9));
  // The subject wraps the original one: "Budget" becomes "Message Received: (Budget)".
  EXPECT_EQ(reply->cGetString(105), "Message Received: (Budget)");
  EXPECT_EQ(reply->cGetString(109), client_.uid());
  EXPECT_TRUE(reply->cGetBoolean(110));
  EXPECT_TRUE(reply->cGetBoolean(111));
  EXPECT_NE(cGetMessageText(*reply).find("Message Received: (Budget)"), std::string::npos);
  const auto leave = NextOf(3);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->cGetString(9), join->cGetString(9));
  // The client's own reply is filed in Sent Items.
  EXPECT_EQ(client_.rt().panes().Rows(kFolderSent).size(), 1u);
}

TEST_F(ReceptionTest, AStoredCopySentAgainIsConfirmedButFiledOnce) {
  // A receipt lost with a broken link makes the server send its stored copy again at the next logon.
  TaggedRecord message = Message("{M-again}", "Twice");
  message.AddBoolean(5, true);
  server_.Send(message, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(NextOf(100));
  // The same record again, id and all.
  server_.Send(message, kCipherFixedStream);
  const auto second = NextOf(405);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cGetString(101), "{M-again}");
  while (auto next = Next(1000)) EXPECT_NE(next->first.MessageNumber(), 100) << "no second return receipt";
  EXPECT_EQ(InboxItems(), 1u);
  EXPECT_EQ(client_.rt().history().unread_count(), 1);
}

TEST_F(ReceptionTest, AMessageAnEarlierRunFiledIsConfirmedButNeitherFiledNorShownAgain) {
  // The server offers a stored copy again when the confirmation's commit was lost in a crash;
  // the client that filed it before its own restart knows it by its id.
  const TaggedRecord message = Message("{M-earlier}", "Earlier");
  {
    // A row as an earlier run would have left it: its own item id, with the same message record in
    // Stream.
    auto db = sqlite::Database::Open(client_.rt().history().path(), sqlite::Database::Access::kReadWrite, nullptr);
    ASSERT_TRUE(db);
    auto insert = db->Prepare("INSERT INTO \"MyHistory\" (\"ID\", \"Type\", \"Stream\", \"Logged\", \"Sent\", "
                              "\"Subject\") VALUES ('{I-earlier}', 2, ?1, ?2, ?3, 'Earlier')");
    insert.BindBlob(1, message.bytes()).BindDouble(2, kNow - kSecond).BindDouble(3, message.cGetDateTime(106));
    ASSERT_TRUE(insert.Run());
  }
  server_.Send(message, kCipherFixedStream);
  const auto receipt = NextOf(405);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->cGetString(101), "{M-earlier}");
  while (auto next = Next(1000)) EXPECT_NE(next->first.MessageNumber(), 405);
  EXPECT_EQ(InboxItems(), 0u);
  EXPECT_TRUE(client_.rt().windows().viewers().empty());
  // A message of the same moment with another id is new.
  server_.Send(Message("{M-other}", "Other"), kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return InboxItems() == 1; }, kWait));
}

TEST_F(ReceptionTest, AMessageThatCannotBeFiledIsNotConfirmedAndIsFiledWhenItComesAgain) {
  const std::string path = client_.rt().history().path();
  // Renaming the table makes the insert fail without touching the file's other contents.
  const auto rename = [&](const char* from, const char* to) {
    auto db = sqlite::Database::Open(path, sqlite::Database::Access::kReadWrite, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Execute(std::string("ALTER TABLE \"") + from + "\" RENAME TO \"" + to + "\""));
  };
  // The history's table out of the way: the insert fails.
  rename("MyHistory", "Aside");
  TaggedRecord message = Message("{M-unfiled}", "Unfiled");
  server_.Send(message, kCipherFixedStream);
  // The failure shows only in the log, so the test waits for the log line before checking that
  // nothing was filed.
  ASSERT_TRUE(WaitUntil([&] { return client_.Log().find("AddMessageItem") != std::string::npos; }, kWait));
  EXPECT_EQ(InboxItems(), 0u);
  // The server still holds its copy and offers it again at the next logon.
  rename("Aside", "MyHistory");
  server_.Send(message, kCipherFixedStream);
  int receipts = 0;
  // Counts receipts over everything sent until 1000 ms pass with none: the first, unfiled copy
  // must have none.
  while (auto next = Next(1000)) {
    if (next->first.MessageNumber() == 405) {
      ++receipts;
      EXPECT_EQ(next->first.cGetString(101), "{M-unfiled}");
    }
  }
  EXPECT_EQ(receipts, 1) << "confirmed once, when it was filed";
  EXPECT_EQ(InboxItems(), 1u);
  // The one failure was logged; the fixture's check for a clean log looks at what follows.
  const std::string log = client_.Log();
  // find and rfind agree only when "AddMessageItem" occurs exactly once.
  EXPECT_EQ(log.find("AddMessageItem"), log.rfind("AddMessageItem")) << log;
  // Truncates the log, so the fixture's later log check sees only what came after.
  std::ofstream(client_.folder() + "Tavrel.log", std::ios::trunc);
}

TEST_F(ReceptionTest, HiddenMessageIsFiledUnreadWithoutWindowButWithBalloons) {
  TaggedRecord message = Message("{M-H}", "Quiet");
  // Tag 111 set to true keeps the message out of a window.
  message.AddBoolean(111, true);
  server_.Send(message, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return InboxItems() == 1; }, kWait));
  EXPECT_TRUE(client_.rt().windows().viewers().empty());
  EXPECT_EQ(client_.rt().history().unread_count(), 1);
  const auto& calls = client_.rt().main_window().calls();
  const auto has = [&](std::string_view part) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.find(part) != c.npos; });
  };
  EXPECT_TRUE(has("You have an instant message from Anna."));
  EXPECT_TRUE(has("Anna says,"));
  // The balloon shows the body as text: "Hello<br>there" inside the html becomes "Hello\nthere"
  // after "Subject: Quiet" and a blank line.
  EXPECT_TRUE(has("Subject: Quiet\r\n\r\nHello\nthere"));
}

TEST_F(ReceptionTest, PriorityShowOverridesThePromptAndThePromptOtherwiseAsks) {
  // Prompt on and Show off: the first message asks through TFProceed and opens no window.
  SetOption("RMessagePrompt", true);
  SetOption("RMessageShow", false);
  server_.Send(Message("{M-P1}", "Ask first"), kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return InboxItems() == 1; }, kWait));
  EXPECT_TRUE(client_.rt().windows().viewers().empty());
  const auto& calls = client_.rt().windows().calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("TFProceed.Execute") && c.find(kPromptText) != std::string::npos;
  }));

  TaggedRecord urgent = Message("{M-P2}", "Now");
  // Tag 124 set to true opens the window even though the prompt option is still on.
  urgent.AddBoolean(124, true);
  server_.Send(urgent, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().viewers().size() == 1; }, kWait));
}

TEST_F(ReceptionTest, FixedCornersOverrideInOrderAndSizeModeTwoSizesTheWindow) {
  TaggedRecord message = Message("{M-C}", "Corner");
  message.AddBoolean(126, true).AddBoolean(127, true).AddBoolean(130, true);
  // The test expects tags 133 and 134 to become the window's width 300 and height 200 under size
  // mode 2 (tag 142).
  message.AddInteger(142, 2).AddInteger(133, 300).AddInteger(134, 200);
  message.AddBoolean(147, true).AddBoolean(148, true);
  server_.Send(message, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().viewers().size() == 1; }, kWait));
  const WindowId viewer = client_.rt().windows().viewers().begin()->first;
  const HeadlessPlacement p = client_.rt().session_window().placement(viewer);
  EXPECT_FALSE(p.restore_position);
  EXPECT_FALSE(p.restore_size);
  // Expected spot 624,468 on the 1024 by 768 screen, with position and size not restored from
  // saved settings.
  EXPECT_EQ(p.left, 1024 - 400);
  EXPECT_EQ(p.top, 768 - 300);
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(p.height, 200);
  EXPECT_FALSE(p.system_menu);
  EXPECT_FALSE(p.delete_button);
  // The window's flags change before it first shows: a shown window would be hidden by them.
  const auto& shown = client_.rt().session_window().calls();
  // Gives the index of the first matching call, or the list's size when there is none.
  const auto at = [&](const std::string& call) { return std::find(shown.begin(), shown.end(), call) - shown.begin(); };
  EXPECT_LT(at("RemoveSystemMenu " + std::to_string(viewer)), at("ShowMessageWindow " + std::to_string(viewer)));

  // In cascade mode a second message at a fixed corner stays at its corner.
  SetOption("RMessageSingle", false);
  TaggedRecord second = Message("{M-C2}", "Corner again");
  second.AddBoolean(126, true).AddBoolean(128, true);
  server_.Send(second, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().viewers().size() == 2; }, kWait));
  const auto& calls = client_.rt().windows().calls();
  // No cascade call at all: the fixed-corner message keeps its place.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("TFMessageIn.cCascade"); }),
            0);
}

TEST_F(ReceptionTest, SingleWindowIsReusedUnlessTheMessageAsksToCascade) {
  server_.Send(Message("{M-S1}", "One"), kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().viewers().size() == 1; }, kWait));
  server_.Send(Message("{M-S2}", "Two"), kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return InboxItems() == 2; }, kWait));
  EXPECT_EQ(client_.rt().windows().viewers().size(), 1u);
  const WindowId single = client_.rt().windows().viewers().begin()->first;
  // The second message reused the first window, which is also the one navigating between messages.
  EXPECT_TRUE(client_.rt().reception().reused(single));
  EXPECT_TRUE(client_.rt().windows().Navigating(single)) << "it is the single message window";
  TaggedRecord third = Message("{M-S3}", "Three");
  // Tag 131 set to true makes the third message open a window of its own.
  third.AddBoolean(131, true);
  server_.Send(third, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().viewers().size() == 2; }, kWait));
  for (const auto& [id, viewer] : client_.rt().windows().viewers()) {
    if (id != single) {
      EXPECT_FALSE(client_.rt().windows().Navigating(id)) << "a cascaded window of its own";
    }
  }
}

TEST_F(ReceptionTest, AnOpenWindowExpiresAndMovesItsItemToDeletedItems) {
  TaggedRecord message = Message("{M-X}", "Short lived");
  // Expires one minute after its sent time of kNow minus five seconds; tag 140 set to true is part
  // of what keeps the open window expiring.
  message.AddBoolean(136, true).AddInteger(137, 1).AddBoolean(140, true);
  server_.Send(message, kCipherFixedStream);
  ASSERT_TRUE(NextOf(405));
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().viewers().size() == 1; }, kWait));
  const WindowId viewer = client_.rt().windows().viewers().begin()->first;
  EXPECT_TRUE(client_.rt().reception().expiring(viewer));
  EXPECT_TRUE(client_.rt().reception().expiry_timer_active());
  // Still at kNow, the window has not expired, so it stays.
  client_.rt().reception().cMessageInExpired();
  EXPECT_EQ(client_.rt().panes().OpenViewers().size(), 1u);  // not yet
  // 70 seconds on is past the minute, so the window closes and its item moves from the Inbox to
  // Deleted Items.
  client_.set_clock(kNow + 70 * kSecond);
  client_.rt().reception().cMessageInExpired();
  EXPECT_TRUE(client_.rt().panes().OpenViewers().empty());
  EXPECT_EQ(InboxItems(), 0u);
  EXPECT_EQ(client_.rt().panes().Rows(kFolderDeleted).size(), 1u);
}

// Only a message shown actively needs no balloon: shown inactive, prompted or kept hidden by
// policy, the user still hears of it from the tray.
TEST_F(ReceptionTest, BalloonsFollowTheDisplayModeNotWhetherTheMessageIsShown) {
  struct Case {
    const char* option;      // the user's display option switched on
    bool policy_hide;        // the policy's "always hide"
    bool balloon;
    const char* window_call;  // how the window opened, or nullptr for none
  };
  const Case cases[] = {{"RMessageShow", false, false, "ShowMessageWindow "},
                        {"RMessageShowInactive", false, true, "ShowMessageWindowInactive "},
                        {"RMessagePrompt", false, true, nullptr},
                        {"RMessageShow", true, true, nullptr}};
  // Counts messages sent so far; the Inbox total should equal it after each case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.policy_hide ? " + policy hide" : ""));
    // Exactly one display option is checked per case: the one named in the case.
    for (const char* option : {"RMessageShow", "RMessageShowInactive", "RMessagePrompt", "RMessageHide"})
      SetOption(option, std::string_view(option) == c.option);
    client_.rt().state().policy.MessageHide = c.policy_hide;
    // The call lists only grow, so their sizes now mark where this case's calls start.
    const std::size_t balloons_before = client_.rt().main_window().calls().size();
    const std::size_t windows_before = client_.rt().session_window().calls().size();
    const std::string mid = "{M-B" + std::to_string(++n) + "}";
    server_.Send(Message(mid, "Mode"), kCipherFixedStream);
    ASSERT_TRUE(NextOf(405));
    ASSERT_TRUE(WaitUntil([&] { return InboxItems() == static_cast<std::size_t>(n); }, kWait));
    const auto& balloons = client_.rt().main_window().calls();
    const bool ballooned = std::any_of(balloons.begin() + static_cast<std::ptrdiff_t>(balloons_before), balloons.end(),
                                       [](const std::string& call) { return call.find("Anna says,") != call.npos; });
    EXPECT_EQ(ballooned, c.balloon);
    const auto& shown = client_.rt().session_window().calls();
    const bool opened = std::any_of(shown.begin() + static_cast<std::ptrdiff_t>(windows_before), shown.end(),
                                    [](const std::string& call) { return call.starts_with("ShowMessageWindow"); });
    EXPECT_EQ(opened, c.window_call != nullptr);
    if (c.window_call != nullptr) {
      EXPECT_TRUE(std::any_of(shown.begin() + static_cast<std::ptrdiff_t>(windows_before), shown.end(),
                              [&](const std::string& call) { return call.starts_with(c.window_call); }));
    }
  }
}

// A link arrives with a code: only the administrator's code opens it, shown or hidden.
TEST_F(ReceptionTest, ALaunchLinkRunsOnlyWithTheMatchingCode) {
  struct Case {
    const char* link;
    const char* code;  // nullptr: no code in the message
    bool hidden;
    bool runs;
  };
  // The same code opens both a URL and a plain path, shown or hidden. A wrong code, a code
  // differing only in case, or no code runs nothing.
  const Case cases[] = {{"http://intranet.example/notice", "K-42", true, true},
                        {"true", "K-42", false, true},
                        {"http://intranet.example/notice", "K-41", true, false},
                        {"true", "k-42", false, false},
                        {"true", nullptr, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " / " + (c.code != nullptr ? c.code : "no code"));
    // Set again for each case, next to the message that depends on it.
    client_.rt().state().policy.LinkCode = "K-42";
    const std::size_t before = client_.starts().size();
    TaggedRecord message = Message("{M-L" + std::to_string(++n) + "}", "Link");
    message.AddString(116, c.link);
    if (c.code != nullptr) message.AddString(118, c.code);
    if (c.hidden) message.AddBoolean(111, true);
    server_.Send(message, kCipherFixedStream);
    ASSERT_TRUE(NextOf(405));
    ASSERT_TRUE(WaitUntil([&] { return InboxItems() == static_cast<std::size_t>(n); }, kWait));
    // Exactly one start per run, and none otherwise.
    ASSERT_EQ(client_.starts().size(), before + (c.runs ? 1u : 0u));
    if (!c.runs) continue;
    const std::vector<std::string>& start = client_.starts().back();
    // A URL starts as a two-part command whose second part is the link. The plain "true" is
    // started as a path ending in "/true".
    if (std::string_view(c.link).starts_with("http")) {
      ASSERT_EQ(start.size(), 2u);
      EXPECT_EQ(start[1], c.link);
    } else {
      EXPECT_TRUE(start.front().ends_with("/true")) << start.front();
    }
  }
}

// A launch link the desktop cannot open (the opener ends with a failure, or the path is not
// there) is told in a box that names it and why; one that opens is not.
TEST_F(ReceptionTest, ALaunchLinkThatCannotBeOpenedIsTold) {
  struct Case {
    const char* link;
    // A wait status holds the exit code in its second byte, so 3 << 8 is an opener that exited
    // with status 3.
    int opener_ends;  // the opener's wait status
    const char* why;  // nullptr: opened
  };
  const Case cases[] = {
      {"file:///srv/plans/plan.txt", 0, nullptr},
      {"file:///srv/plans/plan.txt", 3 << 8, "No program on this computer is set to open it (xdg-open ended with status 3)."},
      {"http://intranet.example/notice", 4 << 8, "The program that opens it failed (xdg-open ended with status 4)."},
      {"/srv/no/such/plan.txt", 0, "It does not exist."},
  };
  // Every message carries the matching code, so each link is tried and only the opening decides
  // whether a box is shown.
  client_.rt().state().policy.LinkCode = "K-42";
  std::vector<std::string> told;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    client_.set_opener_ends(c.opener_ends);
    TaggedRecord message = Message("{M-F" + std::to_string(++n) + "}", "Plan");
    message.AddString(116, c.link).AddString(118, "K-42");
    server_.Send(message, kCipherFixedStream);
    ASSERT_TRUE(NextOf(405));
    ASSERT_TRUE(WaitUntil([&] { return InboxItems() == static_cast<std::size_t>(n); }, kWait));
    // Builds the expected box: a heading, the link and the reason, separated by blank lines.
    if (c.why != nullptr) {
      told.push_back("TFMsg.Execute \"The following could not be opened:\r\n\r\n" + std::string(c.link) + "\r\n\r\n" +
                     c.why + "\"");
    }
    const auto boxes = [&] {
      std::vector<std::string> shown;
      for (const std::string& call : client_.rt().windows().calls())
        if (call.starts_with("TFMsg.Execute")) shown.push_back(call);
      return shown;
    };
    // An opened link's watch has ended by the time the next link's box shows.
    ASSERT_TRUE(WaitUntil([&] { return boxes().size() == told.size(); }, kWait)) << boxes().size();
    EXPECT_EQ(boxes(), told);
  }
}

TEST_F(ReceptionTest, InformShowsEveryTextTheLastOneRemaining) {
  TaggedRecord inform = TaggedRecord::WithMessage(107);
  // Tag 55 between the two texts still leaves both texts shown, one after the other.
  inform.AddString(9, "").AddString(100, "Remote, connecting.").AddInteger(55, 1).AddString(100, "Remote, ready.");
  server_.Send(inform, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().status_text() == "Remote, ready."; }, kWait));
  EXPECT_TRUE(client_.rt().windows().Called("SetStatusText \"Remote, connecting.\""));
}

}  // namespace
}  // namespace tavrel::client::testing
