// Own presence (idle detector, privacy, custom texts, advertise) on a logged-on client whose
// server is a listener, and status reception (users, group nodes, hiding, sorting, notices,
// batches) on a client that is not started.
#include <gtest/gtest.h>

#include "protocol/status_record.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

// The client clock counts in days, so a second is 1/86400 of one: kStart + 3 * kOneSecond is three
// seconds after kStart.
constexpr double kOneSecond = 1.0 / 86400.0;

// Each test starts after a fixed-stream handshake and approval, with the records sent on approval
// drained and the idle timer stopped, so only the ticks a test calls by hand move the detector.
class PresenceTest : public ListenerSession {
 protected:
  void SetUp() override {
    Handshake(kCipherFixedStream);
    ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
    // The status sent on approval is not one the tests count: wait for it, however slowly it
    // comes, then for the rest of what the approval sent.
    std::optional<std::pair<TaggedRecord, std::int32_t>> next;
    // Next yields nothing once its wait runs out, which ends the loop. Message number 4 is the
    // status record, the kind ReadStatus parses below.
    while ((next = Next()) && next->first.MessageNumber() != 4) {
    }
    ASSERT_TRUE(next) << "no status after the approval";
    // Drains until a 300-long wait brings nothing, so no approval record is left for the first
    // Sent to count.
    while (Next(300)) {
    }
    // Checked before the timer is stopped: the hook itself must have been set at logon.
    ASSERT_TRUE(client_.rt().presence().idle_hook_active());
    // The test counts the ticks; a real one landing while events are pumped would add to them.
    client_.rt().presence().StopIdleTimer();
  }
  // The statuses the client sent since the last call, as (code, text): waits for `expected` of
  // them, then takes whatever else comes within a short while, so that a second copy shows.
  std::vector<std::pair<std::int32_t, std::string>> Sent(std::size_t expected = 0) {
    // The collected (code, text) pairs, in the order the server received them.
    std::vector<std::pair<std::int32_t, std::string>> out;
    // Reads every record the server holds past next_ without waiting and keeps only status
    // records. The loop ends only because each Next call moves next_ forward.
    const auto take = [&] {
      while (server_.records.size() > next_) {
        const auto next = Next(0);
        if (next && next->first.MessageNumber() == 4) {
          const StatusRecord s = ReadStatus(next->first);
          out.emplace_back(s.status_code, s.status_text);
        }
      }
    };
    // With the default expected of 0 the wait ends at once, so Sent() only gathers what is already
    // there plus the short run below.
    EXPECT_TRUE(WaitUntil([&] {
      take();
      return out.size() >= expected;
    }, kWait)) << "statuses sent: " << out.size() << " of " << expected;
    // Gives a second copy of a status time to arrive, so a test expecting one status sees two if
    // the client sends twice.
    RunFor(150);
    take();
    return out;
  }
  // Ticks of the idle timer with nothing pressed.
  void Ticks(int n) {
    // Calls the timer handler directly, one call per tick, since SetUp stopped the real timer.
    for (int i = 0; i < n; ++i) client_.rt().presence().TIdleTimer();
  }
  OwnPresence& presence() { return client_.rt().presence(); }
};

TEST_F(PresenceTest, TheTickAfterTheIdleMinutesGoesAwayAndInputComesBack) {
  client_.idle().Activity();
  Ticks(600);  // the first of them saw the activity
  EXPECT_EQ(presence().OwnStatusCode(), 1);
  EXPECT_TRUE(Sent().empty());
  // After 600 ticks the detector still shows code 1 and nothing has been sent. The 601st tick
  // passes the limit and turns the status to 4, "Away", sent once.
  Ticks(1);
  EXPECT_EQ(presence().OwnStatusCode(), 4);
  EXPECT_EQ(presence().OwnStatusText(), "Away");
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{4, "Away"}}));
  // Already away, further idle ticks send nothing more.
  Ticks(50);
  EXPECT_TRUE(Sent().empty());
  client_.idle().Activity();
  // The tick that sees the activity restores code 1 and clears auto_away, because the away came
  // from the detector.
  Ticks(1);
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{1, "Available"}}));
  EXPECT_FALSE(presence().auto_away());
}

TEST_F(PresenceTest, ActivityOnAnEarlierTickRestartsTheCount) {
  client_.idle().Activity();
  Ticks(590);
  // The second activity resets the count: the 590 earlier ticks are dropped and the 20 after it
  // give idle_ticks 20, far below the 601 that would turn away.
  client_.idle().Activity();
  Ticks(20);
  EXPECT_EQ(presence().OwnStatusCode(), 1);
  EXPECT_EQ(presence().idle_ticks(), 20);
}

TEST_F(PresenceTest, PrivacyNeverTurnsAway) {
  // Privacy is code 3 and holds the window's disturb toggle down.
  presence().ChangeDisturb(true);
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{3, "Privacy"}}));
  EXPECT_TRUE(client_.rt().session_window().disturb_down());
  // 5000 idle ticks, far past the 601 that turn Away, leave code 3 and send nothing: the detector
  // never replaces Privacy.
  Ticks(5000);
  EXPECT_EQ(presence().OwnStatusCode(), 3);
  EXPECT_TRUE(Sent().empty());
  // Still idle when leaving Privacy, the next tick would turn Away; the user is back first.
  client_.idle().Activity();
  Ticks(1);
  // Leaving Privacy sends code 1 only because the tick above saw the activity and reset the count.
  presence().ChangeDisturb(false);
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{1, "Available"}}));
}

TEST_F(PresenceTest, ACustomTextStaysWhileTheCodeFollowsTheDetector) {
  // Code 0 leaves the code to the detector, currently 1, while the caption and the sent status
  // carry the custom text.
  presence().ChangeStatus("In a meeting", 0, true, true);
  EXPECT_EQ(presence().OwnStatusCode(), 1);
  EXPECT_EQ(client_.rt().session_window().status_caption(), "Status:  In a meeting");
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{1, "In a meeting"}}));
  client_.idle().Activity();
  Ticks(601);
  // The detector's away changes only the code: the custom text goes out with 4, and again with 1
  // when input returns.
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{4, "In a meeting"}}));
  client_.idle().Activity();
  Ticks(1);
  EXPECT_EQ(Sent(1), (std::vector<std::pair<std::int32_t, std::string>>{{1, "In a meeting"}}));
}

TEST_F(PresenceTest, ManualAwayIsTakenOverByTheDetector) {
  // A manual away, code 4, set before the idle limit is reached.
  presence().ChangeStatus("Away", 4, true, true);
  client_.idle().Activity();
  Ticks(601);
  // Past the limit the detector takes the away as its own, so the next input ends it with
  // "Available" instead of keeping the manual away.
  EXPECT_TRUE(presence().auto_away());
  client_.idle().Activity();
  Ticks(1);
  EXPECT_EQ(presence().OwnStatusText(), "Available");
  EXPECT_EQ(presence().OwnStatusCode(), 1);
}

TEST_F(PresenceTest, StatusTimeIsStampedOnlyWhenAsked) {
  client_.set_clock(47000.25);
  // With the third argument false the status time is left alone, so it differs from the clock set
  // just above; with true it is stamped with the clock.
  presence().ChangeStatus("Away", 4, false, false);
  EXPECT_NE(presence().StatusTime(), 47000.25);
  presence().ChangeStatus("Available", 1, true, false);
  EXPECT_EQ(presence().StatusTime(), 47000.25);
}

TEST_F(PresenceTest, AutoReplyIndicatorFlashesWhileATextIsChosen) {
  // Choosing a reply text starts the flashing timer, and one TReplyTimer call highlights the
  // indicator.
  presence().ChangeAutoReply("I am away from my desk.");
  EXPECT_TRUE(presence().reply_timer_active());
  EXPECT_EQ(client_.rt().session_window().auto_reply_caption(), "");  // CMessageAutoReply is off
  presence().TReplyTimer();
  EXPECT_TRUE(client_.rt().session_window().auto_reply_highlighted());
  // Choosing "None" stops the timer, clears the highlight and checks the "None" entry.
  presence().ChangeAutoReply("None");
  EXPECT_FALSE(presence().reply_timer_active());
  EXPECT_FALSE(client_.rt().session_window().auto_reply_highlighted());
  EXPECT_EQ(client_.rt().session_window().checked_auto_reply(), "None");
}

// A client that is not started: status reception and advertising worked directly.
class StatusTest : public ::testing::Test {
 protected:
  // The clock is fixed at kStart and the own UID is set before any status arrives. This way
  // statuses carrying client_.uid() count as the client's own, and the first status time is
  // kStart.
  StatusTest() {
    client_.set_clock(kStart);
    client_.rt().state().run.OwnUID = client_.uid();
    client_.rt().windows().set_enabled_directory_kinds({'D'});
  }
  // Feeds one status through cInStatus as if the server sent it. Logon user and computer are
  // fixed, the text follows the code ("Offline" for 2, "Available" otherwise), and advertise -1
  // means none, as BuildOwnStatus writes when nothing is pending.
  void Receive(const std::string& uid, std::int32_t code, const std::string& identity,
               std::vector<std::string> groups, std::int32_t advertise = -1) {
    StatusRecord s;
    s.uid = uid;
    s.status_code = code;
    s.status_text = code == 2 ? "Offline" : "Available";
    s.identity = identity;
    s.logon_user = "anna";
    s.computer_name = "DESK7";
    s.groups = std::move(groups);
    s.advertise = advertise;
    client_.rt().status().cInStatus(BuildStatus(s));
  }
  StatusReception& status() { return client_.rt().status(); }
  // Deletes the user's group nodes one at a time until the map is empty, so each DeleteUserGroup
  // must erase its entry or the loop never ends. The user must already be known, since the lookup
  // is dereferenced.
  void DeleteUserGroupsOf(const std::string& uid) {
    TUser* user = status().SearchUser(uid);
    while (!user->GroupNodes.empty()) status().DeleteUserGroup(*user, user->GroupNodes.begin()->first);
  }
  HeadlessSessionWindow& tree() { return client_.rt().session_window(); }
  std::optional<NodeId> Group(std::string_view path) { return client_.rt().windows().SearchGroup(path); }
  // The group must exist, as the optional is dereferenced. Returns the first four characters of
  // each user node's caption under it, in tree order, which is enough to tell the test identities
  // apart.
  std::vector<std::string> Captions(std::string_view path) {
    std::vector<std::string> out;
    for (NodeId child : tree().Children(*Group(path)))
      if (tree().NodeKind(child) == kNodeUser) out.push_back(tree().NodeCaption(child).substr(0, 4));
    return out;
  }

  static constexpr double kStart = 46000.5;
  SessionClient client_;
  const std::string a_ = "{AAAAAAAA-0000-0000-0000-000000000001}";
};

TEST_F(StatusTest, UserNodesFollowTheGroupsOfTheLastStatus) {
  Receive(a_, 1, "Anna", {"W=Sales", "D=Staff.Domain"});
  ASSERT_EQ(status().user_count(), 1u);
  TUser* user = status().SearchUser(a_);
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(user->GroupNodes.size(), 2u);
  for (const auto& [path, node] : user->GroupNodes) {
    EXPECT_EQ(tree().NodeImage(node), UserImage::kAvailable);
    // A caption is the identity, then logon user and computer in parentheses, then the status in
    // brackets.
    EXPECT_TRUE(tree().NodeCaption(node).starts_with("Anna (anna/DESK7) [Available ")) << tree().NodeCaption(node);
  }
  ASSERT_TRUE(Group("Domain"));
  // A status listing fewer groups removes the node for the dropped group, and the Domain node goes
  // with it, since Anna was its only member.
  Receive(a_, 1, "Anna", {"W=Sales"});
  EXPECT_EQ(user->GroupNodes.size(), 1u);
  EXPECT_FALSE(Group("D=Staff.Domain"));
  EXPECT_FALSE(Group("Domain"));
  EXPECT_TRUE(Group("W=Sales"));
}

// Offline users are hidden only by the policy (507) or by the toolbar's toggle held down; the
// option that merely shows the toggle hides nobody.
TEST_F(StatusTest, OfflineUsersAreHiddenOnlyByThePolicyOrTheToggle) {
  // policy sets RemoveOfflineUsers, down holds the toolbar toggle, code is the status sent, and
  // listed is whether the user keeps a node in W=Sales.
  struct Case {
    bool policy, down;
    std::int32_t code;
    bool listed;
  };
  // Only code 2 with the policy or the toggle down is hidden; every code 1 row is listed.
  const Case cases[] = {
      {false, false, 1, true}, {false, false, 2, true},  {false, true, 1, true}, {false, true, 2, false},
      {true, false, 1, true},  {true, false, 2, false},  {true, true, 1, true},  {true, true, 2, false},
  };
  // The option is on, yet the {false, false, 2} row is listed: showing the toggle is not holding
  // it down.
  ASSERT_TRUE(client_.rt().settings().options().DirectoryHideOffline);  // the toggle shown, by default
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "policy " << c.policy << " down " << c.down << " code " << c.code);
    client_.rt().state().policy.RemoveOfflineUsers = c.policy;
    status().SetHideOfflineDown(c.down);
    // A fresh uid per case, so no earlier case's record or node carries over.
    const std::string uid = "{C-" + std::to_string(++n) + "}";
    // Known at logon with that code, then a colleague who signs on and off again.
    Receive(uid, c.code, "Carl" + std::to_string(n), {"W=Sales"});
    EXPECT_EQ(status().SearchUser(uid)->GroupNodes.size(), c.listed ? 1u : 0u);
    Receive(uid, 1, "Carl" + std::to_string(n), {"W=Sales"});
    // Code 1 is listed in every case, so the third status tests hiding a user that already has a
    // node.
    EXPECT_EQ(status().SearchUser(uid)->GroupNodes.size(), 1u);
    Receive(uid, c.code, "Carl" + std::to_string(n), {"W=Sales"});
    ASSERT_EQ(status().SearchUser(uid)->GroupNodes.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      const NodeId node = status().SearchUser(uid)->GroupNodes.begin()->second;
      EXPECT_EQ(tree().NodeImage(node), c.code == 2 ? UserImage::kOffline : UserImage::kAvailable);
    }
    // Removes this case's node so W=Sales keeps no member from it.
    DeleteUserGroupsOf(uid);
  }
}

TEST_F(StatusTest, OfflineUsersAreHiddenAndComeBack) {
  status().SetHideOfflineDown(true);
  Receive(a_, 1, "Anna", {"W=Sales"});
  Receive(a_, 2, "Anna", {"W=Sales"});
  // Hidden is not forgotten: the record stays, only its nodes go, and W=Sales disappears with its
  // last member.
  EXPECT_TRUE(status().SearchUser(a_)->GroupNodes.empty());
  EXPECT_NE(status().SearchUser(a_), nullptr);
  EXPECT_FALSE(Group("W=Sales"));
  // A code other than 2 brings the node back, here with the away image for code 4.
  Receive(a_, 4, "Anna", {"W=Sales"});
  ASSERT_EQ(status().SearchUser(a_)->GroupNodes.size(), 1u);
  EXPECT_EQ(tree().NodeImage(status().SearchUser(a_)->GroupNodes.begin()->second), UserImage::kAway);
}

TEST_F(StatusTest, SortedDirectoryPlacesAndMovesByIdentity) {
  Receive("{B-1}", 1, "Bert", {"W=Sales"});
  Receive("{D-1}", 1, "Dora", {"W=Sales"});
  Receive("{C-1}", 1, "carl", {"W=Sales"});
  // Placement ignores letter case: "carl" sorts between "Bert" and "Dora".
  EXPECT_EQ(Captions("W=Sales"), (std::vector<std::string>{"Bert", "carl", "Dora"}));
  Receive("{Z-1}", 1, "Zed", {"W=Sales"});
  // A new identity for the same uid moves its single node, so "Zed" renamed "Adam" ends first and
  // only four nodes remain.
  Receive("{Z-1}", 1, "Adam", {"W=Sales"});
  EXPECT_EQ(Captions("W=Sales"), (std::vector<std::string>{"Adam", "Bert", "carl", "Dora"}));
}

TEST_F(StatusTest, ShortcutNoticesWaitFiveSecondsAfterTheFirstStatus) {
  Receive(a_, 1, "Anna", {"W=Sales"});  // the run's first status, and Anna online
  ShortcutRow row;
  row.Identity = "Anna B.";
  row.UID = a_;
  row.ShowOnline = true;
  row.ShowOffline = true;
  // Attaches shortcut node 4242 to Anna's record; the row asks for both online and offline
  // notices.
  AddUserNID(*status().SearchUser(a_), "{N-4242}", ShortcutNode{4242, row}, client_.rt().log());
  const auto balloons = [&] {
    int n = 0;
    for (const auto& c : client_.rt().main_window().calls()) n += c.find("Anna B. has gone offline.") != c.npos;
    return n;
  };
  client_.set_clock(kStart + 3 * kOneSecond);
  // Three seconds after the first status, inside the five-second quiet, the caption follows but no
  // balloon is shown.
  Receive(a_, 2, "Anna", {"W=Sales"});
  EXPECT_EQ(balloons(), 0);
  EXPECT_TRUE(tree().NodeCaption(4242).starts_with("Anna B. "));
  client_.set_clock(kStart + 4 * kOneSecond);
  Receive(a_, 1, "Anna", {"W=Sales"});
  // Ten seconds after the first status the quiet is over, so this change to offline shows one
  // balloon.
  client_.set_clock(kStart + 10 * kOneSecond);
  Receive(a_, 2, "Anna", {"W=Sales"});
  EXPECT_EQ(balloons(), 1);
  // The own user never gets a notice.
  Receive(client_.uid(), 1, "Me", {});
  AddUserNID(*status().SearchUser(client_.uid()), "{N-4343}", ShortcutNode{4343, row}, client_.rt().log());
  Receive(client_.uid(), 2, "Me", {});
  EXPECT_EQ(balloons(), 1);
}

// The My Shortcuts pane records its nodes on the user record the statuses update; a forgotten
// node is neither captioned nor noticed again.
TEST_F(StatusTest, ShortcutNodesRecordedOnTheUserRecordFollowItsStatus) {
  client_.set_clock(kStart);
  // The run's first status comes from another user at kStart, so Anna's status ten seconds later
  // falls outside the quiet.
  Receive("{FIRST}", 1, "First", {});
  // AddUser creates Anna's record before any status of hers, so the shortcut nodes can be attached
  // to it first.
  TUser* anna = status().AddUser(a_);
  ASSERT_NE(anna, nullptr);
  ShortcutRow row;
  row.Identity = "Anna (desk)";
  row.UID = a_;
  row.ShowOnline = true;
  ShortcutRow second = row;
  second.Identity = "Anna (home)";
  AddUserNID(*anna, "{N-2}", ShortcutNode{5002, second}, client_.rt().log());
  // Two nodes for one user, added in reverse order; both the captions and the notices follow each
  // status.
  AddUserNID(*anna, "{N-1}", ShortcutNode{5001, row}, client_.rt().log());
  const auto online = [&](std::string_view who) {
    int n = 0;
    for (const auto& c : client_.rt().main_window().calls()) n += c.find(std::string(who) + " is now online.") != c.npos;
    return n;
  };
  client_.set_clock(kStart + 10 * kOneSecond);
  Receive(a_, 1, "Anna", {"W=Sales"});
  EXPECT_TRUE(tree().NodeCaption(5001).starts_with("Anna (desk) "));
  EXPECT_TRUE(tree().NodeCaption(5002).starts_with("Anna (home) "));
  EXPECT_EQ(online("Anna (desk)"), 1);
  EXPECT_EQ(online("Anna (home)"), 1);

  // Deleting by "{n-2}" removes the node added as "{N-2}", so the key matches without regard to
  // case. Afterwards only the desk node gets a further online notice.
  DeleteUserNID(*status().SearchUser(a_), "{n-2}", client_.rt().log());
  Receive(a_, 2, "Anna", {"W=Sales"});
  Receive(a_, 1, "Anna", {"W=Sales"});
  EXPECT_EQ(online("Anna (desk)"), 2);
  EXPECT_EQ(online("Anna (home)"), 1);
}

TEST_F(StatusTest, BatchesCarryEveryStatusAndADamagedOneNothing) {
  std::vector<Bytes> statuses;
  for (int i = 0; i < 120; ++i) {
    StatusRecord s;
    s.uid = "{U-" + std::to_string(i) + "}";
    s.status_code = 1;
    s.identity = "User " + std::to_string(i);
    s.groups = {"W=Users"};
    statuses.push_back(BuildStatus(s).bytes());
  }
  // 1 + 50 + 50 + 19 = 120: batches of uneven size, the first holding a single status, each handed
  // to cInStatusCompressed as a separate record.
  const std::vector<std::size_t> sizes{1, 50, 50, 19};
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    status().cInStatusCompressed(
        BuildStatusBatch(std::vector<Bytes>(statuses.begin() + static_cast<std::ptrdiff_t>(at),
                                            statuses.begin() + static_cast<std::ptrdiff_t>(at + size))));
    at += size;
  }
  EXPECT_EQ(status().user_count(), 120u);
  // Every status names W=Users, so that group ends with 120 children.
  EXPECT_EQ(tree().Children(*Group("W=Users")).size(), 120u);
  TaggedRecord damaged = TaggedRecord::WithMessage(6);
  damaged.AddStream(100, "not zlib at all");
  // A batch whose stream is not zlib data adds nothing and leaves the users already known in
  // place.
  status().cInStatusCompressed(damaged);
  EXPECT_EQ(status().user_count(), 120u);
}

TEST_F(StatusTest, AStatusWithoutUidOnlyStartsTheClock) {
  // A status record with no uid field at all.
  TaggedRecord empty = TaggedRecord::WithMessage(4);
  empty.AddInteger(101, 1);
  status().cInStatus(empty);
  EXPECT_EQ(status().user_count(), 0u);
  // It still starts the first status clock, which reads kStart from the constructor.
  EXPECT_EQ(status().first_status_time(), kStart);
}

TEST_F(StatusTest, AdvertiseIsAnsweredOnceAndKeptWithinFiveMinutes) {
  // An advertise far above the limit starts the countdown at kMaxAdvertiseSeconds.
  Receive(a_, 1, "Anna", {}, 100000);
  EXPECT_TRUE(client_.rt().presence().advertise_running());
  EXPECT_EQ(client_.rt().presence().advertise_countdown(), kMaxAdvertiseSeconds);
  Receive("{B-2}", 1, "Bert", {}, 1);  // no restart while counting
  EXPECT_EQ(client_.rt().presence().advertise_countdown(), kMaxAdvertiseSeconds);
  // Exactly kMaxAdvertiseSeconds ticks run the countdown out.
  for (int i = 0; i < kMaxAdvertiseSeconds; ++i) client_.rt().presence().TAdvertiseTimer();
  EXPECT_FALSE(client_.rt().presence().advertise_running());
  // The own status's advertise is answered by nobody here.
  Receive(client_.uid(), 1, "Me", {}, 2);
  EXPECT_FALSE(client_.rt().presence().advertise_running());
}

TEST_F(StatusTest, OnlyTheFirstPeerStatusAdvertisesAndTheValueIsClamped) {
  ClientState& state = client_.rt().state();
  state.run.ServerMode = false;
  state.start.AdvertiseValue = 5000;
  // SetAdvertisePending asks for one advertise in the next built status; 5000 is clamped down to
  // kMaxAdvertiseSeconds.
  client_.rt().presence().SetAdvertisePending();
  EXPECT_EQ(ReadStatus(client_.rt().presence().BuildOwnStatus()).advertise, kMaxAdvertiseSeconds);
  // The first build uses up the pending advertise, so the second carries -1.
  EXPECT_EQ(ReadStatus(client_.rt().presence().BuildOwnStatus()).advertise, -1);
  state.start.AdvertiseValue = -4;
  client_.rt().presence().SetAdvertisePending();
  // A negative value is clamped up to 0.
  EXPECT_EQ(ReadStatus(client_.rt().presence().BuildOwnStatus()).advertise, 0);
  state.run.ServerMode = true;
  client_.rt().presence().SetAdvertisePending();
  // In server mode nothing is advertised, even when one is pending.
  EXPECT_EQ(ReadStatus(client_.rt().presence().BuildOwnStatus()).advertise, -1);
}

TEST_F(StatusTest, MembershipsFollowTheProbesAndThePolicy) {
  ClientState& state = client_.rt().state();
  DirectoryMemberships& m = client_.rt().memberships();
  state.lists.Workgroups = {"Sales"};
  m.DomainDetected = true;
  m.DomainGroups = {"Staff"};
  m.ADSIDetected = true;
  m.ADSIGroups = {"Admins.Europe"};
  state.policy.ADSIIncludeUser = true;
  state.policy.ADSITopName = "corp.example";
  // W=Users comes first, then the workgroups, then the domain groups with ".Domain". The ADSI
  // entries follow, with the top name's dots turned into dashes and appended to each group.
  EXPECT_EQ(ReadStatus(client_.rt().presence().BuildOwnStatus()).groups,
            (std::vector<std::string>{"W=Users", "W=Sales", "D=Staff.Domain", "A=corp-example",
                                      "A=Admins.Europe.corp-example"}));
  state.policy.ADSITopName.clear();  // "NONE" in the settings block
  state.policy.ADSIFlat = true;
  state.policy.NoDefaultWorkgroupEntry = true;
  // With the top name cleared and ADSIFlat set, an ADSI group keeps only its part before the first
  // dot and no top entry appears; NoDefaultWorkgroupEntry drops W=Users.
  EXPECT_EQ(ReadStatus(client_.rt().presence().BuildOwnStatus()).groups,
            (std::vector<std::string>{"W=Sales", "D=Staff.Domain", "A=Admins"}));
}

// A program runs for days: with recording off, many statuses, TCP panel changes and balloons
// leave no lines behind, while the state the windows read back is still kept.
TEST_F(StatusTest, WithRecordingOffTheHeadlessPiecesKeepStateButNoLines) {
  // A second client whose runtime records no calls, set up like the fixture's client.
  SessionClient program(CreateUniqueID(), [](RuntimeOptions& options) { options.record_calls = false; });
  program.set_clock(kStart);
  program.rt().state().run.OwnUID = program.uid();
  program.rt().windows().set_enabled_directory_kinds({'D'});
  HeadlessRuntime& rt = program.rt();
  for (int i = 0; i < 300; ++i) {
    StatusRecord s;
    // i % 30 cycles over 30 uids, so 300 statuses land on 30 users. Because 30 is even, each uid
    // always gets the same code.
    s.uid = "{AAAAAAAA-0000-0000-0000-" + std::to_string(100000000000 + i % 30) + "}";
    s.status_code = i % 2 == 0 ? 1 : 3;
    s.status_text = i % 2 == 0 ? "Available" : "Away";
    s.identity = "User " + std::to_string(i % 30);
    s.groups = {"W=Sales"};
    rt.status().cInStatus(BuildStatus(s));
    rt.main_window().ShowTCPStatus(i % 2 == 0, "Connected");
    rt.main_window().ShowBalloon("Tavrel", "Connected", BalloonIcon::kInformation, 5);
  }
  rt.shell().ShowPeerToPeerPanel();
  EXPECT_EQ(rt.status().user_count(), 30u);
  // The caption is kept with recording off: the last call, i = 299, showed "Connected".
  EXPECT_EQ(rt.main_window().tcp_caption(), "Connected");
  EXPECT_FALSE(rt.session_window().UserNodes().empty());
  EXPECT_TRUE(rt.session_window().calls().empty());
  EXPECT_TRUE(rt.main_window().calls().empty());
  EXPECT_TRUE(rt.windows().calls().empty());
  EXPECT_TRUE(rt.shell().calls().empty());
  // Called reads the same record, so it is false too, although the panel was shown.
  EXPECT_FALSE(rt.shell().Called("ShowPeerToPeerPanel"));

  // The same calls are recorded where a test asks for them (the default).
  tree().ClearCalls();
  // tree() belongs to the fixture's client, which records by default.
  Receive(a_, 1, "Anna", {"W=Sales"});
  EXPECT_FALSE(tree().calls().empty());
}

}  // namespace
}  // namespace tavrel::client::testing

namespace tavrel::client::testing {
namespace {

// Without a display nothing can be hooked: the detector stays off and the user is never idle.
TEST(ScreenSaverIdle, WithoutADisplayTheHookFailsAndNoActivityIsReported) {
  // DISPLAY is saved to be restored at the end. Its text is copied because setenv and unsetenv may
  // invalidate the pointer getenv returned.
  const char* saved = std::getenv("DISPLAY");
  const std::string kept = saved != nullptr ? saved : "";
  // The empty entry stands for DISPLAY unset; the other sets it. SetHook fails in both cases.
  for (const char* display : {"", ":64999"}) {
    if (*display == '\0') {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display, 1);
    }
    ScreenSaverIdleSource source;
    EXPECT_FALSE(source.SetHook()) << display;
    // A failed hook reports no activity.
    EXPECT_FALSE(source.TakeActivity());
    // Unhooking after a failed hook still succeeds.
    EXPECT_TRUE(source.UnSetHook());
  }
  if (saved != nullptr) {
    ::setenv("DISPLAY", kept.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

TEST(ScreenSaverIdle, AHookThatFailsLeavesTheDetectorOff) {
  SessionClient client;
  // The idle source's SetHook is told to fail.
  client.idle().set_hook_result(false);
  // A server location nobody answers: no peer sockets, nothing leaves the loopback.
  QTcpServer closed;
  // Listening and then closing leaves a port that nothing answers on.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  client.AddLocation("127.0.0.1:" + std::to_string(port));
  client.Start();
  // Starting with a failed hook leaves both the hook and the idle timer off.
  EXPECT_FALSE(client.rt().presence().idle_hook_active());
  EXPECT_FALSE(client.rt().presence().idle_timer_active());
  // 1000 ticks, past the 601 that turn away with a working hook, leave code 1.
  for (int i = 0; i < 1000; ++i) client.rt().presence().TIdleTimer();
  EXPECT_EQ(client.rt().presence().OwnStatusCode(), 1);
}

}  // namespace
}  // namespace tavrel::client::testing
