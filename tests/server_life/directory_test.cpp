// The directory: user, group and profile lists, the profile handlers of the console with their
// table writes and presence calls, and loading and saving users.
#include "server/life/directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>

#include "server/base/connection.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/store/data_tables.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "tests/peer/test_peer.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server {
namespace {

using life_test::LogTexts;
using life_test::TempFolder;

// Fixed RIDs and UIDs. AddUser's substr(33, 4) takes the last four hex digits, so kU1 gives the
// Identity "User 00B1", which the log checks below look for.
constexpr char kP[] = "{00000000-0000-4000-8000-0000000000A1}";
constexpr char kQ[] = "{00000000-0000-4000-8000-0000000000A2}";
constexpr char kU1[] = "{00000000-0000-4000-8000-0000000000B1}";
constexpr char kU2[] = "{00000000-0000-4000-8000-0000000000B2}";
constexpr char kU3[] = "{00000000-0000-4000-8000-0000000000B3}";

// Records what the directory asks of the presence service.
class PresenceRecorder final : public PresenceHandlers {
 public:
  // Each call is kept as one text line. The test compares the whole sequence, so both the order
  // and the arguments matter.
  void cSetStatus(const std::string& uid, std::int32_t code, const std::string& text) override {
    Add("cSetStatus " + uid + " " + std::to_string(code) + " " + text);
  }
  void cBuildUser(const std::string& uid) override { Add("cBuildUser " + uid); }
  // For example "statuses s1 subscribed". Without the subscription flag the line ends after the
  // session.
  void cOutStatusesToUserSession(const std::string& session, bool use_subscription) override {
    Add("statuses " + session + (use_subscription ? " subscribed" : ""));
  }
  // Each UID is followed by a semicolon inside brackets, so one removed user gives "clear s1
  // [<uid>;]" and an empty list gives "clear s1 []".
  void cOutClearStatusesToUserSession(const std::string& session, const std::vector<std::string>& uids) override {
    std::string line = "clear " + session + " [";
    for (const auto& uid : uids) line += uid + ";";
    Add(line + "]");
  }
  std::vector<std::string> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

 private:
  // Private and locked, because the directory may call the recorder from more than one thread.
  void Add(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

class DirectoryTest : public ::testing::Test {
 protected:
  // The recorder is wired in before any test runs, so every presence call the directory makes
  // lands here. Only the user and profile tables are created.
  DirectoryTest() {
    ctx_.handlers().presence = &presence_;
    EXPECT_TRUE(tables_.cCreateTDUser());
    EXPECT_TRUE(tables_.cCreateTDProfile());
  }
  ~DirectoryTest() override {
    // The context is stopped before the shared tables are closed.
    ctx_.Stop();
    tables_.CloseSharedTables();
  }

  // A user of Type 1 with a profile and, when given, a session.
  void AddUser(const std::string& uid, const std::string& rid, const std::string& session = {},
               std::int32_t type = kUserTypeLocal) {
    auto lock = dir_.LockUsers();
    TUser& user = dir_.cAddUser(uid);
    user.Identity = "User " + uid.substr(33, 4);
    user.Type = type;
    user.RID = rid;
    user.SessionID = session;
  }
  // Objects go into the profile's set, so repeated names collapse under that set's ordering.
  void AddProfile(const std::string& rid, std::initializer_list<const char*> objects) {
    auto lock = dir_.LockProfiles();
    TProfile& profile = dir_.cAddProfile(rid);
    for (const char* o : objects) profile.Objects.insert(o);
  }
  // A client session whose link is one end of a socketpair.
  std::unique_ptr<testing::TestPeer> Connected(const std::string& session, int kind = kSessionClient) {
    // Adds a session to the context's table with the given kind and one end of a socket pair as
    // its link, and marks it acknowledged, connected and active. What the server sends can then be
    // read from the returned peer.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto link = ctx_.transport().MakeConnection(fds[0], "127.0.0.1", 4000);
    auto lock = ctx_.sessions().Lock();
    TSession* s = ctx_.sessions().cAddSession(session);
    s->Kind = kind;
    s->ServerThread = link;
    s->SecurityAck = s->Connected = s->Active = true;
    return testing::TestPeer::Adopt(fds[1]);
  }
  // Reads the RID from the directory's memory, not from the table.
  std::string RidOf(const std::string& uid) { return dir_.cGetProfileByUser(uid); }
  std::vector<std::string> Log() { return LogTexts(ctx_.log().path()); }
  // Rereads the profile table and matches the RID exactly. It returns nullopt when no row has it.
  std::optional<store::ProfileRow> StoredProfile(const std::string& rid) {
    for (auto& row : data_.cRefreshTDProfile())
      if (row.RID == rid) return row;
    return std::nullopt;
  }

  TempFolder folder_;
  // ctx_ is declared before tables_, whose log callback writes through ctx_.
  ServerContext ctx_{ServerOptions{folder_.path(), {}}};
  store::ServerTables tables_{folder_.path(), [this](std::string_view text) { ctx_.log().cWriteLog(text); }};
  store::DataTables data_{tables_};
  // The encryption code the directory reads is fixed at 106 here.
  Directory dir_{ctx_, tables_, data_, [] { return 106; }};
  // Declared after dir_. Only its address is handed to the context, in the constructor body.
  PresenceRecorder presence_;
};

// The user key ignores case. The lowercase spelling added first is the one cGetUsersAll returns,
// and adding or searching kU1 finds the same entry. The RID stored on the user is matched exactly,
// so an uppercase kP finds no member.
TEST_F(DirectoryTest, UidsDifferingInCaseNameOneUserButProfileIdsCompareExactly) {
  std::string lower = kU1;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    auto lock = dir_.LockUsers();
    TUser& user = dir_.cAddUser(lower);
    // These are the values a fresh entry starts with: an unknown identity, zero status, type and
    // time, a LastLogon above zero, and no dirty mark.
    EXPECT_EQ(user.Identity, "<Unknown>");
    EXPECT_EQ(user.STI, 0);
    EXPECT_EQ(user.Type, 0);
    EXPECT_GT(user.LastLogon, 0);
    EXPECT_EQ(user.Time, 0);
    EXPECT_FALSE(user.Dirty);
    EXPECT_EQ(&dir_.cAddUser(kU1), &user);
    EXPECT_EQ(dir_.cSearchUser(kU1), &user);
    user.Type = kUserTypeLocal;
    user.RID = "{00000000-0000-4000-8000-0000000000a1}";
  }
  EXPECT_EQ(dir_.cGetUsersAll(), std::vector<std::string>{lower});
  EXPECT_TRUE(dir_.cGetUsersByProfile(kP).empty()) << "a RID differing in case is another profile";
  EXPECT_EQ(dir_.cGetUsersByProfile("{00000000-0000-4000-8000-0000000000a1}"), std::vector<std::string>{lower});
  {
    auto lock = dir_.LockUsers();
    dir_.cDeleteUser(kU1);
  }
  EXPECT_TRUE(dir_.cGetUsersAll().empty());
  // An unknown UID yields an empty identity.
  EXPECT_EQ(dir_.cGetUserIdentity(kU1), "");
}

// cGetUsersByGroup ignores case, as the "g=sales" lookup shows. Removing a user's last group
// leaves an empty group entry behind and marks the user dirty.
TEST_F(DirectoryTest, AGroupEntryStaysWhenItsLastMemberLeaves) {
  AddUser(kU1, "");
  dir_.cAddGroupToUser(kU1, "G=Sales");
  dir_.cAddUserToGroup("G=Sales", kU1);
  EXPECT_EQ(dir_.cGetUsersByGroup("g=sales"), std::vector<std::string>{kU1});
  dir_.cDeleteUserFromGroup("G=Sales", kU1);
  dir_.cDeleteGroupFromUser(kU1, "G=Sales");
  {
    auto lock = dir_.LockGroups();
    ASSERT_NE(dir_.cSearchGroup("G=Sales"), nullptr);
    EXPECT_TRUE(dir_.cSearchGroup("G=Sales")->empty());
  }
  EXPECT_TRUE(dir_.cGetUsersByGroup("G=Sales").empty());
  EXPECT_TRUE(dir_.cGetUsersByGroup("G=Nowhere").empty());
  auto lock = dir_.LockUsers();
  EXPECT_TRUE(dir_.cSearchUser(kU1)->Dirty);
}

// A "UID+group" object names that UID alone, whether or not the user is in the group, and it does
// not add the group's members. A plain group object names only the group's members.
TEST_F(DirectoryTest, AUserPlusGroupObjectMakesTheUserAMemberWithoutTheGroup) {
  AddUser(kU1, "");
  AddUser(kU2, "");
  dir_.cAddUserToGroup("G=Sales", kU2);
  AddProfile(kP, {"G=Sales"});
  AddProfile(kQ, {"{00000000-0000-4000-8000-0000000000B1}+G=Sales"});
  EXPECT_TRUE(dir_.cIsUserInProfile(kQ, kU1)) << "U1 is not in G=Sales, yet the profile names it";
  EXPECT_FALSE(dir_.cIsUserInProfile(kQ, kU2));
  EXPECT_TRUE(dir_.cIsUserInProfile(kP, kU2));
  EXPECT_FALSE(dir_.cIsUserInProfile(kP, kU1));
  EXPECT_FALSE(dir_.cIsUserInProfile(kQ, "{00000000-0000-4000-8000-0000000000b1}")) << "the UID compares exactly";
  EXPECT_FALSE(dir_.cIsUserInProfile("{00000000-0000-4000-8000-0000000000FF}", kU1)) << "unknown profile";
  // The UIDs of both objects are merged into one sorted set: U1 from the "UID+group" object and U2
  // from G=Sales.
  const TextSet both = dir_.cGetProfileUIDsByObjects(TextSet{"G=Sales", std::string(kU1) + "+G=Sales"});
  EXPECT_EQ(std::vector<std::string>(both.begin(), both.end()), (std::vector<std::string>{kU1, kU2}));
}

TEST_F(DirectoryTest, ProfileSetStoresEachObjectOnceAndUpdatesItsMembers) {
  auto console = Connected("console", kSessionConsole);
  auto client = Connected("s1");
  AddUser(kU1, kP, "s1");
  AddUser(kU2, kP, "s2");  // no link
  dir_.cAddUserToGroup("G=A", kU1);
  dir_.cAddUserToGroup("G=C", kU2);
  AddProfile(kP, {"G=A", "G=C"});
  {
    auto lock = dir_.LockUsers();
    dir_.cSearchUser(kU1)->StatusCache["+NONE"] = "kept";
    dir_.cSearchUser(kU1)->StatusCache[std::string(kP) + "+AES"] = "dropped";
  }

  // Tag 100 carries the RID, tag 101 the identity and each tag 102 one object. "G=C" and "g=c"
  // count as one object, so the set and the stored row hold G=B and G=C.
  TaggedRecord set = TaggedRecord::WithMessage(console_msg::kProfileSet);
  set.AddString(100, kP).AddString(101, "Sales").AddString(102, "G=C").AddString(102, "g=c").AddString(102, "G=B");
  dir_.cInConsoleProfileSet(set, "console");

  EXPECT_EQ(dir_.cGetProfileObjects(kP), (std::vector<std::string>{"G=B", "G=C"}));
  const auto stored = StoredProfile(kP);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Identity, "Sales");
  EXPECT_EQ(stored->Objects, (std::vector<std::string>{"G=B", "G=C"}));
  {
    // Only the cache entries keyed with this profile's RID are dropped. "+NONE" belongs to no
    // profile and stays.
    auto lock = dir_.LockUsers();
    const auto& cache = dir_.cSearchUser(kU1)->StatusCache;
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains("+NONE"));
  }
  // U1 (in G=A, no longer named) is taken back from every member; only a connected one is resent.
  const std::string removed = std::string("[") + kU1 + ";]";
  EXPECT_EQ(presence_.Calls(), (std::vector<std::string>{"clear s1 " + removed, "statuses s1 subscribed",
                                                         "clear s2 " + removed}));

  // A second set of the same profile replaces the row.
  set = TaggedRecord::WithMessage(console_msg::kProfileSet);
  // The same RID is set again, so its row is overwritten rather than a second row being added.
  set.AddString(100, kP).AddString(101, "Sales 2").AddString(102, "G=B");
  dir_.cInConsoleProfileSet(set, "console");
  EXPECT_EQ(data_.cRefreshTDProfile().size(), 1u);
  EXPECT_EQ(StoredProfile(kP)->Identity, "Sales 2");

  // ProfilesGet answers with every profile in RID order.
  AddProfile(kQ, {"G=Z"});
  // The answer lists each profile as a run of 100, 101 and 102 tags. kQ was added only in memory,
  // so its identity comes back empty.
  TaggedRecord get = TaggedRecord::WithMessage(console_msg::kProfilesGet);
  dir_.cInConsoleProfilesGet(get, "console");
  const auto answer = console->ReadRecord();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->MessageNumber(), console_msg::kProfilesSet);
  std::vector<std::pair<int, std::string>> pairs;
  answer->ForEachPair([&](std::int32_t tag, ByteView value) {
    pairs.emplace_back(tag, std::string(value));
    return true;
  });
  EXPECT_EQ(pairs, (std::vector<std::pair<int, std::string>>{
                       {100, kP}, {101, "Sales 2"}, {102, "G=B"}, {100, kQ}, {101, ""}, {102, "G=Z"}}));
}

// Every user is saved first, so there are rows for the delete to rewrite.
TEST_F(DirectoryTest, ProfileDeleteMovesEveryLocalMemberToNoProfileAndResendsStatuses) {
  auto client = Connected("s1");
  AddUser(kU1, kP, "s1");
  AddUser(kU2, kP, "s2");
  AddUser(kU3, kP, "", kUserTypeIncomingPipe);
  AddProfile(kP, {"G=A"});
  // The incoming pipe user U3 is given the same profile, to show that the delete leaves non-local
  // users in it.
  for (const char* uid : {kU1, kU2, kU3}) ASSERT_TRUE(dir_.cSaveTDUser(uid));
  TaggedRecord set = TaggedRecord::WithMessage(console_msg::kProfileSet);
  set.AddString(100, kP).AddString(101, "Sales").AddString(102, "G=A");
  dir_.cInConsoleProfileSet(set, "console");
  ASSERT_TRUE(StoredProfile(kP));
  presence_.Clear();

  TaggedRecord del = TaggedRecord::WithMessage(console_msg::kProfileDelete);
  del.AddString(100, kP);
  dir_.cInConsoleProfileDelete(del, "console");

  EXPECT_EQ(RidOf(kU1), "");
  EXPECT_EQ(RidOf(kU2), "");
  EXPECT_EQ(RidOf(kU3), kP) << "only users of this server are moved";
  EXPECT_FALSE(StoredProfile(kP));
  {
    auto lock = dir_.LockProfiles();
    EXPECT_EQ(dir_.cSearchProfile(kP), nullptr);
  }
  for (const auto& row : data_.cRefreshTDUser())
    EXPECT_EQ(row.RID, row.UID == kU3 ? kP : "") << "the row follows at once: " << row.UID;
  const std::string members = std::string("[") + kU1 + ";" + kU2 + ";]";
  const std::string rest = std::string("[") + kU2 + ";]";
  // Each member session is told to clear the moved users: s1 gets U1 and U2, s2 gets U2. Only the
  // linked s1 gets its statuses resent.
  EXPECT_EQ(presence_.Calls(), (std::vector<std::string>{"clear s1 " + members, "statuses s1 subscribed",
                                                         "clear s2 " + rest}));
  EXPECT_EQ(life_test::Count(Log(), "User 00B1 profile has changed."), 1);
}

// Setting the profile a user already has changes no row and writes no log line, but the user's
// linked session still gets its statuses resent.
TEST_F(DirectoryTest, UserProfileWithTheCurrentProfileChangesNothingButResendsStatuses) {
  auto client = Connected("s1");
  AddUser(kU1, kP, "s1");
  AddUser(kU2, "", "");
  AddProfile(kP, {"G=A"});
  TaggedRecord same = TaggedRecord::WithMessage(console_msg::kUserProfile);
  same.AddString(113, kU1).AddString(100, kP);
  dir_.cInConsoleUserProfile(same, "console");
  EXPECT_EQ(presence_.Calls(), std::vector<std::string>{"statuses s1 subscribed"});
  EXPECT_EQ(life_test::Count(Log(), "User 00B1 profile has changed."), 0);

  // From no profile to a profile: the groupless statuses of every user go first.
  presence_.Clear();
  // U3 shares session s1 with U1. Moving from no profile to kP clears every known user from s1, as
  // the sequence below checks.
  AddUser(kU3, "", "s1");
  TaggedRecord move = TaggedRecord::WithMessage(console_msg::kUserProfile);
  move.AddString(113, kU3).AddString(100, kP);
  dir_.cInConsoleUserProfile(move, "console");
  EXPECT_EQ(RidOf(kU3), kP);
  EXPECT_EQ(presence_.Calls(), (std::vector<std::string>{"clear s1 [" + std::string(kU1) + ";" + kU2 + ";" + kU3 +
                                                             ";]",
                                                         "statuses s1 subscribed"}));
  EXPECT_EQ(life_test::Count(Log(), "User 00B3 profile has changed."), 1);
}

// Two rows are loaded: U1 with a profile that does not exist and two message IDs, and U2 with kP
// and no messages. Only "m1" is in the stored set passed in.
TEST_F(DirectoryTest, LoadedUsersAreOfflineWithTheirGroupsAndOnlyStoredMessages) {
  store::UserRow row;
  row.UID = kU1;
  row.Identity = "Ann";
  row.STI = 1;
  row.Groups = {"G=Sales", "W=HOME"};
  row.RID = kQ;  // no such profile
  row.Messages = {"m1", "m2"};
  row.Type = 1;
  store::UserRow other = row;
  other.UID = kU2;
  other.RID = kP;
  other.Groups = {"G=Sales"};
  other.Messages = {};
  AddProfile(kP, {});
  std::vector<std::pair<std::string, std::string>> recipients;
  // The callback is given each message ID and UID that loading keeps. Here that is only ("m1",
  // U1), because m2 is not among the stored messages.
  dir_.LoadUsers(std::vector<store::UserRow>{row, other}, TextSet{"m1"},
                 [&](const std::string& id, const std::string& uid) { recipients.emplace_back(id, uid); });

  EXPECT_EQ(recipients, (std::vector<std::pair<std::string, std::string>>{{"m1", kU1}}));
  EXPECT_EQ(dir_.cGetUsersByGroup("W=HOME"), std::vector<std::string>{kU1});
  EXPECT_EQ(dir_.cGetUsersByGroup("G=Sales"), (std::vector<std::string>{kU1, kU2}));
  {
    auto lock = dir_.LockUsers();
    const TUser* ann = dir_.cSearchUser(kU1);
    EXPECT_EQ(ann->STI, kStatusOffline);
    EXPECT_EQ(ann->RID, "") << "a profile that does not exist is cleared";
    EXPECT_EQ(std::vector<std::string>(ann->Messages.begin(), ann->Messages.end()), std::vector<std::string>{"m1"});
    EXPECT_EQ(std::vector<std::string>(ann->Groups.begin(), ann->Groups.end()),
              (std::vector<std::string>{"G=Sales", "W=HOME"}));
    EXPECT_EQ(dir_.cSearchUser(kU2)->RID, kP);
  }
  // In row order, each user is first set to status 2 "Offline" and then built.
  EXPECT_EQ(presence_.Calls(), (std::vector<std::string>{std::string("cSetStatus ") + kU1 + " 2 Offline",
                                                         std::string("cBuildUser ") + kU1,
                                                         std::string("cSetStatus ") + kU2 + " 2 Offline",
                                                         std::string("cBuildUser ") + kU2}));

  // The save writes the changed users and clears their mark; an unchanged directory writes nothing.
  EXPECT_EQ(dir_.cGetUsersToSave().size(), 2u);
  dir_.cSaveTDUserAll();
  EXPECT_TRUE(dir_.cGetUsersToSave().empty());
  const auto rows = data_.cRefreshTDUser();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].STI, 2);
  EXPECT_EQ(rows[0].Messages, std::vector<std::string>{"m1"});
  EXPECT_EQ(rows[0].Groups, (std::vector<std::string>{"G=Sales", "W=HOME"}));

  // A change of the pending list alone (as the message store marks it) is written while the
  // list differs from the row's: added and delivered between two saves of an empty list, it
  // leaves nothing to write.
  const auto pending = [&](const std::function<void(TextSet&)>& change) {
    auto lock = dir_.LockUsers();
    TUser* ann = dir_.cSearchUser(kU1);
    change(ann->Messages);
    ann->MessagesChanged = true;
  };
  const auto saved_list = [&] {
    for (const auto& r : data_.cRefreshTDUser())
      if (r.UID == kU1) return r.Messages;
    return std::vector<std::string>{"no row"};
  };
  pending([](TextSet& m) { m.clear(); });  // m1 delivered: the row still names it
  EXPECT_EQ(dir_.cGetUsersToSave(), std::vector<std::string>{kU1});
  dir_.cSaveTDUserAll();
  EXPECT_EQ(saved_list(), std::vector<std::string>{});
  // m2 is added and removed between two saves, so the list is back to the empty one the row holds
  // and nothing is written.
  pending([](TextSet& m) { m.insert("m2"); });
  pending([](TextSet& m) { m.clear(); });
  EXPECT_TRUE(dir_.cGetUsersToSave().empty());
  pending([](TextSet& m) { m.insert("m3"); });
  EXPECT_EQ(dir_.cGetUsersToSave(), std::vector<std::string>{kU1});
  dir_.cSaveTDUserAll();
  EXPECT_EQ(saved_list(), std::vector<std::string>{"m3"});
  pending([](TextSet& m) { m.clear(); });  // the row names m3: written again
  EXPECT_EQ(dir_.cGetUsersToSave(), std::vector<std::string>{kU1});
  dir_.cSaveTDUserAll();
  EXPECT_EQ(saved_list(), std::vector<std::string>{});
  {
    // Another change with the list back to empty is still written.
    auto lock = dir_.LockUsers();
    // The dirty mark alone puts the user back in the save list, even though the pending list
    // equals the row.
    dir_.cSearchUser(kU1)->Dirty = true;
  }
  EXPECT_EQ(dir_.cGetUsersToSave(), std::vector<std::string>{kU1});
}

// The row fields are given as name, password, console flag and pipe flag. Lookups ignore case, so
// "ADMIN" and "admin" reach the entry loaded as "Admin".
TEST_F(DirectoryTest, SystemAccountsAreKeyedWithoutCaseAndClearedAsAWhole) {
  dir_.LoadAccounts(std::vector<store::AccountRow>{{"Admin", "x", true, false}, {"pipe", "y", false, true}});
  {
    auto lock = dir_.LockAccounts();
    TSysAccount* admin = dir_.cSearchAccount("ADMIN");
    ASSERT_NE(admin, nullptr);
    EXPECT_TRUE(admin->Console);
    EXPECT_EQ(&dir_.cAddAccount("admin"), admin);
    // An account that did not exist is created empty, with no password and neither flag set.
    const TSysAccount& fresh = dir_.cAddAccount("new");
    EXPECT_TRUE(fresh.Password.empty() && !fresh.Console && !fresh.Pipe);
  }
  EXPECT_EQ(dir_.AccountsCopy().size(), 3u);
  // One call removes every account, including those added after loading.
  dir_.cClearAccounts();
  EXPECT_TRUE(dir_.AccountsCopy().empty());
}

}  // namespace
}  // namespace tavrel::server
