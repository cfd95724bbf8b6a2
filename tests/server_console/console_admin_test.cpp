// The console's administration in-process: the user list and its order, adding, editing and
// deleting users, group memberships with the statuses they rebuild, the settings with their
// item checks and audit steps, and the system accounts.
#include <cctype>
#include <map>

#include "tests/server_console/console_fixture.h"

namespace tavrel::server::console_test {
namespace {

namespace at = console_admin_tag;
namespace st = setting_tag;

// The (tag, value) pairs of a record, values as their bytes.
std::vector<std::pair<std::int32_t, Bytes>> Pairs(const TaggedRecord& record) {
  // Keeps the record's order and any repeated tags, so tests can check both the sequence and
  // duplicates such as two kGroupPath entries.
  std::vector<std::pair<std::int32_t, Bytes>> pairs;
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    pairs.emplace_back(tag, Bytes(value));
    return true;
  });
  return pairs;
}

std::vector<std::int32_t> Tags(const TaggedRecord& record) {
  std::vector<std::int32_t> tags;
  // Only the tags, in record order, duplicates included.
  for (const auto& [tag, value] : Pairs(record)) tags.push_back(tag);
  return tags;
}

class ConsoleAdminTest : public ConsoleServer {
 protected:
  void SetUp() override {
    // Every test starts with a logged-on console; a failed logon stops the test before its body
    // runs.
    console_ = LogOnConsole();
    ASSERT_TRUE(console_);
  }

  std::optional<ConsoleReceived> Ask(TaggedRecord request, std::int32_t answer) {
    // A failed send is recorded, but the read still goes ahead; the result is empty when the
    // answer never comes.
    EXPECT_TRUE(console_->Send(request));
    return console_->ReadUntil(answer);
  }
  // Sends a record that has no answer and waits until the console's thread has handled it.
  void Tell(const TaggedRecord& record) {
    ASSERT_TRUE(console_->Send(record));
    // The AccountsGet round trip is the wait; a missing AccountsSet fails the test through ASSERT.
    ASSERT_TRUE(Ask(TaggedRecord::WithMessage(ct::kAccountsGet), ct::kAccountsSet));
  }

  TaggedRecord UserAdd(const std::string& uid, const std::string& identity, const std::string& rid = "") {
    TaggedRecord add = TaggedRecord::WithMessage(ct::kUserAdd);
    // The last logon is fixed at 45001.25 and the type at 1. The account is the identity plus
    // "-account", and the password is "pw-" plus the identity, already passed through
    // cEncryptString. The tests below read these values back.
    add.AddString(at::kRID, rid)
        .AddDateTime(at::kLastLogon, 45001.25)
        .AddInteger(at::kType, 1)
        .AddString(at::kUID, uid)
        .AddString(at::kIdentity, identity)
        .AddString(at::kAccount, identity + "-account")
        .AddString(at::kPassword, cEncryptString("pw-" + identity))
        .AddBoolean(at::kChangePassword, true);
    return add;
  }

  std::unique_ptr<TestConsole> console_;
};

TEST_F(ConsoleAdminTest, UserListComesInItsOrderFilteredByKind) {
  // No record is pending before the first request.
  EXPECT_TRUE(console_->Drain(kQuiet).empty());
  // No user at all: no answer.
  TaggedRecord get = TaggedRecord::WithMessage(ct::kUsersGroupsGet);
  // With no users at all, the server sends nothing, so the only check possible is that the console
  // stays quiet for kQuiet.
  ASSERT_TRUE(console_->Send(get));
  EXPECT_TRUE(console_->Drain(kQuiet).empty());

  const std::string remote = NewId();
  // A user of the incoming-pipe type is left out of the default list.
  AddUser(remote, "Remote", kUserTypeIncomingPipe);
  // Only remote users: an answer without entries.
  auto empty = Ask(get, ct::kUsersGroupsSet);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Pairs(empty->record).empty());

  const std::string local = NewId();
  Tell(UserAdd(local, "Local"));
  // Groups are added B first, yet the answer lists G=a before G=B. A case-sensitive order would
  // put B (0x42) before a (0x61), so the group paths come back sorted without regard to case.
  directory_.cAddGroupToUser(local, "G=B");
  directory_.cAddGroupToUser(local, "G=a");
  auto list = Ask(get, ct::kUsersGroupsSet);
  ASSERT_TRUE(list);
  // This is the fixed tag order of one user's entry, with one kGroupPath per group. kSTI appears
  // even though UserAdd never sends it.
  const std::vector<std::int32_t> order{at::kUID,     at::kIdentity, at::kSTI,      at::kType,     at::kRID,
                                        at::kLastLogon, at::kSIP,    at::kEMail,    at::kVersion,  at::kAccount,
                                        at::kPassword, at::kChangePassword, at::kGroupPath, at::kGroupPath};
  EXPECT_EQ(Tags(list->record), order);
  const auto pairs = Pairs(list->record);
  EXPECT_EQ(pairs[0].second, local);
  EXPECT_EQ(pairs[1].second, "Local");
  // pairs[2] is kSTI, which the server sets to 2; pairs[3] is kType, the 1 that UserAdd sent.
  EXPECT_EQ(AsInteger(pairs[2].second), 2);
  EXPECT_EQ(AsInteger(pairs[3].second), 1);
  EXPECT_EQ(AsDateTime(pairs[5].second), 45001.25);
  EXPECT_EQ(pairs[9].second, "Local-account");
  EXPECT_EQ(pairs[10].second, cEncryptString("pw-Local"));
  EXPECT_TRUE(AsBoolean(pairs[11].second));
  // The two group paths come after every user field, in case-insensitive order.
  EXPECT_EQ(pairs[12].second, "G=a");
  EXPECT_EQ(pairs[13].second, "G=B");

  TaggedRecord all = TaggedRecord::WithMessage(ct::kUsersGroupsGet);
  all.AddBoolean(at::kIncludeRemote, true);
  // With kIncludeRemote, the pipe user is listed too. The two new ids have no fixed order, so the
  // expectation is sorted with the same NoCaseLess.
  auto both = Ask(all, ct::kUsersGroupsSet);
  ASSERT_TRUE(both);
  std::vector<Bytes> uids;
  for (const auto& [tag, value] : Pairs(both->record)) {
    if (tag == at::kUID) uids.push_back(value);
  }
  std::vector<Bytes> expected{local, remote};
  std::sort(expected.begin(), expected.end(), NoCaseLess{});
  EXPECT_EQ(uids, expected);
}

TEST_F(ConsoleAdminTest, UserAddStoresTheUserAndEditsItOnTheSameUid) {
  const std::string uid = NewId();
  // Tell returns only after the add has been handled, so the log and the rows can be read right
  // away.
  Tell(UserAdd(uid, "Alice"));
  EXPECT_EQ(LogCount("Alice new user created from console."), 1);
  auto rows = UserRows(uid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Identity, "Alice");
  // A console-made user gets STI 2 from the server.
  EXPECT_EQ(rows[0].STI, 2);
  EXPECT_EQ(rows[0].Type, 1);
  EXPECT_EQ(rows[0].LastLogon, 45001.25);
  EXPECT_EQ(rows[0].Account, "Alice-account");
  EXPECT_EQ(rows[0].Password, cEncryptString("pw-Alice"));
  EXPECT_TRUE(rows[0].ChangePassword);

  // The same UID again (in other letter case) edits that user: one record, one row.
  std::string lower = uid;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Tell(UserAdd(lower, "Alicia"));
  rows = UserRows(uid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Identity, "Alicia");
  EXPECT_EQ(rows[0].Account, "Alicia-account");
  EXPECT_EQ(directory_.cGetUsersAll().size(), 1u);
  EXPECT_EQ(directory_.cGetUserIdentity(uid), "Alicia");
  EXPECT_EQ(LogCount("Alicia new user created from console."), 0);

  // A UID that is no unique id text is refused with a line, and nothing is stored.
  for (const std::string& bad : std::vector<std::string>{"", "not-a-uid", "{" + std::string(36, 'z') + "}"}) {
    Tell(UserAdd(bad, "Mallory"));
  }
  EXPECT_EQ(LogCount("Security: An invalid user id was received from console 127.0.0.1, user not created."), 3);
  EXPECT_EQ(directory_.cGetUsersAll().size(), 1u);
  // Both the directory and the TDUser table still hold only the edited user.
  EXPECT_EQ(data_.cRefreshTDUser().size(), 1u);
  // The password travels and is stored, but is never logged.
  EXPECT_FALSE(LogContains(cEncryptString("pw-Alice")));
}

TEST_F(ConsoleAdminTest, UserEditChangesAccountAndProfile) {
  const std::string uid = NewId();
  Tell(UserAdd(uid, "Bob"));
  const std::string rid = NewId();
  {
    auto lock = directory_.LockProfiles();
    // The profile is added while the directory's profile lock is held; the lock is released at the
    // end of the block, before any console record is sent.
    directory_.cAddProfile(rid).Identity = "Sales";
  }

  TaggedRecord same = TaggedRecord::WithMessage(ct::kUserEdit);
  // An empty RID keeps the user's profile. Account, password and change flag are replaced, and no
  // profile line is logged.
  same.AddString(at::kRID, "").AddString(at::kUID, uid).AddString(at::kAccount, "bob2");
  same.AddString(at::kPassword, cEncryptString("new")).AddBoolean(at::kChangePassword, false);
  Tell(same);
  auto rows = UserRows(uid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Account, "bob2");
  EXPECT_EQ(rows[0].Password, cEncryptString("new"));
  EXPECT_FALSE(rows[0].ChangePassword);
  EXPECT_EQ(LogCount("Bob profile has changed."), 0);

  TaggedRecord moved = TaggedRecord::WithMessage(ct::kUserEdit);
  // A new RID rewrites the row's RID and logs the profile change once, under the identity.
  moved.AddString(at::kRID, rid).AddString(at::kUID, uid).AddString(at::kAccount, "bob3");
  Tell(moved);
  rows = UserRows(uid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RID, rid);
  EXPECT_EQ(rows[0].Account, "bob3");
  EXPECT_EQ(directory_.cGetProfileByUser(uid), rid);
  EXPECT_EQ(LogCount("Bob profile has changed."), 1);

  // An unknown UID changes nothing.
  TaggedRecord unknown = TaggedRecord::WithMessage(ct::kUserEdit);
  unknown.AddString(at::kUID, NewId()).AddString(at::kAccount, "ghost");
  Tell(unknown);
  // The unknown edit adds no row.
  EXPECT_EQ(data_.cRefreshTDUser().size(), 1u);
}

TEST_F(ConsoleAdminTest, UserDeleteReachesConnectedClients) {
  const std::string doomed = NewId();
  const std::string watcher = NewId();
  Tell(UserAdd(doomed, "Doomed"));
  auto client = Online(watcher, "Watcher");
  ASSERT_TRUE(client);
  // Clears the watcher's logon traffic so that the next read looks only for the deletion.
  client->Drain(kQuiet);

  TaggedRecord remove = TaggedRecord::WithMessage(ct::kUserDelete);
  // Two UIDs in one delete: the known user and a fresh id that no user has.
  remove.AddString(at::kDeleteUID, doomed).AddString(at::kDeleteUID, NewId());
  Tell(remove);
  // The watcher is told of the deletion, with the deleted UID under kDeleteUID.
  const auto notice = client->ReadUntil(kClientUserDelete);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->record.cGetString(at::kDeleteUID), doomed);
  EXPECT_EQ(LogCount("Doomed is being deleted from console."), 1);
  // The unknown UID is skipped without a line.
  EXPECT_EQ(LogCount(" is being deleted from console."), 0);
  EXPECT_TRUE(UserRows(doomed).empty());
  EXPECT_TRUE(directory_.cGetUserIdentity(doomed).empty());
  EXPECT_FALSE(directory_.cGetUserIdentity(watcher).empty());
}

TEST_F(ConsoleAdminTest, GroupChangesSendTheRebuiltStatus) {
  const std::string member = NewId();
  const std::string viewer = NewId();
  auto member_client = Online(member, "Member");
  auto viewer_client = Online(viewer, "Viewer");
  ASSERT_TRUE(member_client && viewer_client);
  // Empties the viewer's queue of logon statuses, including the member's first one, so that
  // next_groups sees only statuses rebuilt by the changes.
  viewer_client->Drain(kQuiet);

  // The groups of the member's status, as the viewer next receives it.
  const auto next_groups = [&] {
    std::vector<std::string> groups;
    for (;;) {
      auto status = viewer_client->ReadUntil(testing::client_msg::kStatus);
      if (!status) return std::vector<std::string>{"<none>"};
      const StatusRecord parsed = ReadStatus(status->record);
      if (parsed.uid != member) continue;
      return parsed.groups;
    }
  };

  TaggedRecord add = TaggedRecord::WithMessage(ct::kGroupsAdd);
  add.AddString(at::kGroupUID, member).AddString(at::kGroupsPath, "G=Sales");
  // Sent without Tell, because the rebuilt status reaching the viewer is itself the sign that the
  // change was handled.
  ASSERT_TRUE(console_->Send(add));
  EXPECT_EQ(next_groups(), std::vector<std::string>{"G=Sales"});

  TaggedRecord rename = TaggedRecord::WithMessage(ct::kGroupsRename);
  // The rename moves the membership from the old path to the new one in the directory index, in
  // the status and in the TDUser row.
  rename.AddString(at::kGroupUID, member).AddString(at::kOldPath, "G=Sales").AddString(at::kNewPath, "G=Support");
  ASSERT_TRUE(console_->Send(rename));
  EXPECT_EQ(next_groups(), std::vector<std::string>{"G=Support"});
  EXPECT_EQ(directory_.cGetUsersByGroup("G=Support"), std::vector<std::string>{member});
  EXPECT_TRUE(directory_.cGetUsersByGroup("G=Sales").empty());
  auto rows = UserRows(member);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Groups, std::vector<std::string>{"G=Support"});

  TaggedRecord remove = TaggedRecord::WithMessage(ct::kGroupsDelete);
  remove.AddString(at::kGroupUID, member).AddString(at::kGroupsPath, "G=Support");
  ASSERT_TRUE(console_->Send(remove));
  EXPECT_EQ(next_groups(), std::vector<std::string>{});

  // A UID the directory does not hold joins no group.
  const std::string stranger = NewId();
  add = TaggedRecord::WithMessage(ct::kGroupsAdd);
  add.AddString(at::kGroupUID, stranger).AddString(at::kGroupsPath, "G=Sales");
  // Tell is needed here because no status is rebuilt for a user the directory does not hold.
  Tell(add);
  EXPECT_TRUE(directory_.cGetUsersByGroup("G=Sales").empty());
}

// Every settings tag with a value other than its default, in the order the console sends them.
TaggedRecord EverySetting(double purge_interval) {
  TaggedRecord r = TaggedRecord::WithMessage(ct::kSettingSet);
  // Each value differs from its default. The trailing tag 9999 is dropped from the expectations
  // below, because the answer does not carry it.
  r.AddString(st::kGlobalCode, "global-code-text").AddInteger(st::kChatMemoryBuffer, 77).AddBoolean(st::kConsoleLog, true);
  r.AddBoolean(st::kUsersMessage, true).AddString(st::kUsersUID, "{users-uid}").AddBoolean(st::kUsersProfile, true);
  r.AddString(st::kUsersRID, "{users-rid}").AddString(st::kPortSCOND, "1").AddString(st::kPortSREMD, "2");
  r.AddString(st::kPortSPIPED, "3").AddString(st::kPortSUDP, "4").AddInteger(st::kEncrypt, 104);
  r.AddBoolean(st::kUserAccounts, true).AddBoolean(st::kPipeAccounts, true).AddBoolean(st::kConsoleAccounts, true);
  r.AddBoolean(st::kUserRegistrations, false).AddBoolean(st::kMessagePurge, true);
  r.AddDateTime(st::kMessagePurgeInterval, purge_interval).AddBoolean(st::kMessageSize, true);
  r.AddInteger(st::kMessageSizeBytes, 123456).AddBoolean(st::kTrace, true);
  r.AddBoolean(st::kAbortTime, true).AddInteger(st::kAbortTimeThreshold, 3600).AddBoolean(st::kAbortSize, true);
  r.AddInteger(st::kAbortSizeThreshold, 99999999).AddBoolean(st::kAuditEnable, true).AddString(st::kAuditIP, "ip");
  r.AddString(st::kAuditLoc, "loc").AddString(st::kAuditOrg, "org").AddBoolean(st::kAuditMessage, false);
  r.AddBoolean(st::kAuditStatus, false).AddBoolean(st::kAuditChat, false).AddBoolean(st::kAuditAppShare, false);
  r.AddBoolean(st::kAuditVoice, false).AddBoolean(st::kAuditRemote, false).AddBoolean(st::kAuditAdmin, false);
  r.AddString(st::kAuditName, "name").AddString(st::kAuditAccount, "audit-account");
  // Passwords are sent already passed through cEncryptString; the test below checks that neither
  // the plain text nor the encrypted form is logged.
  r.AddString(st::kAuditPassword, cEncryptString("audit-secret")).AddInteger(st::kAuditDays, 30);
  r.AddBoolean(st::kAuditQueueEnable, true).AddBoolean(st::kSMTPEnable, true).AddString(st::kSMTPIP, "smtp");
  r.AddString(st::kSMTPAccount, "smtp-account").AddString(st::kSMTPPassword, cEncryptString("smtp-secret"));
  // SMTPMinutes is sent as 0 so that the stored value can be checked apart from what
  // SMTPRunMinutes() reports for it.
  r.AddInteger(st::kSMTPMinutes, 0).AddInteger(st::kSMTPAttempts, 9).AddInteger(9999, 1);
  return r;
}

// The order in which the server lists settings in its answer. It is not ascending (152 sits
// between 121 and 122) and not the order EverySetting adds them.
const std::vector<std::int32_t> kSettingOrder{
    100, 102, 104, 108, 109, 110, 111, 112, 113, 114, 116, 118, 119, 120, 121, 152, 122, 123, 125, 126, 137, 127, 128, 141,
    142, 143, 129, 130, 132, 131, 133, 138, 139, 134, 140, 144, 153, 146, 147, 148, 149, 150, 151, 154, 155, 156, 157};

TEST_F(ConsoleAdminTest, EverySettingReadsBackAndIsStored) {
  // Checks the expectation table itself before it is used.
  ASSERT_EQ(kSettingOrder.size(), 47u);
  Tell(EverySetting(10.5));
  auto answer = Ask(TaggedRecord::WithMessage(ct::kSettingGet), ct::kSettingSet);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Tags(answer->record), kSettingOrder);

  const TaggedRecord sent = EverySetting(10.5);
  // Tag-to-value map of the sent record; 9999 is left out because the answer holds only known
  // tags.
  std::map<std::int32_t, Bytes> expected;
  for (const auto& [tag, value] : Pairs(sent)) {
    if (tag != 9999) expected[tag] = value;
  }
  // A tag in the answer that was never sent is compared with an empty Bytes, which operator[]
  // inserts.
  for (const auto& [tag, value] : Pairs(answer->record)) EXPECT_EQ(value, expected[tag]) << "tag " << tag;

  // Stored in the table, and what acts at once acts at once.
  store::ServerTables other(folder_.path(), [](std::string_view) {});
  store::SettingsTable stored(other);
  stored.cRefreshTDSetting();
  store::ServerSettings in_table = *stored.Snapshot();
  other.CloseSharedTables();
  store::ServerSettings running = *settings_.Snapshot();
  // RunningEncrypt is copied from the running snapshot so that only the other fields are compared.
  // Its value stays 106 even though the stored Encrypt is the 104 that was sent.
  in_table.RunningEncrypt = running.RunningEncrypt;
  EXPECT_EQ(in_table, running);
  EXPECT_EQ(running.Encrypt, 104);
  EXPECT_EQ(running.RunningEncrypt, 106);
  // SMTPMinutes keeps the 0 that was sent, while SMTPRunMinutes() reports 10 for it.
  EXPECT_EQ(running.SMTPMinutes, 0);
  EXPECT_EQ(running.SMTPRunMinutes(), 10);
  // Trace, AbortTime and AbortSizeThreshold reach the context's atomic settings without a restart.
  EXPECT_TRUE(ctx_.settings().Trace.load());
  EXPECT_TRUE(ctx_.settings().AbortTime.load());
  EXPECT_EQ(ctx_.settings().AbortSizeThreshold.load(), 99999999);
  // The secrets are stored, never logged.
  for (const std::string secret : {"audit-secret", "smtp-secret", "global-code-text"}) {
    EXPECT_FALSE(LogContains(secret)) << secret;
    EXPECT_FALSE(LogContains(cEncryptString(secret))) << secret;
  }
}

TEST_F(ConsoleAdminTest, SettingItemsAreTakenOnlyWhenWhole) {
  TaggedRecord odd = TaggedRecord::WithMessage(ct::kSettingSet);
  // AppendInteger writes only the tag and AppendStream a raw value, which lets the test build
  // items of the wrong size.
  odd.AppendInteger(st::kMessagePurgeInterval);
  odd.AppendStream(Bytes(4, '\x7f'));  // a floating item of 4 bytes
  odd.AddInteger(st::kEncrypt, 99);
  odd.AppendInteger(st::kChatMemoryBuffer);
  odd.AppendStream(Bytes(2, '\x01'));  // an integer item of 2 bytes
  odd.AddString(st::kAuditName, "still read");
  Tell(odd);
  const auto s = settings_.Snapshot();
  // Worked through: the 4-byte purge interval is skipped, so the interval stays 90.0. Encrypt 99
  // is refused with a log line, so it stays 106. The 2-byte chat buffer is skipped, so it stays
  // 50. The name after these items is still read.
  EXPECT_EQ(s->MessagePurgeInterval, 90.0);
  EXPECT_EQ(s->Encrypt, 106);
  EXPECT_EQ(s->ChatMemoryBuffer, 50);
  EXPECT_EQ(s->AuditName, "still read");
  EXPECT_EQ(LogCount("Invalid encryption method 99 received from console, setting not changed."), 1);

  // A floating item longer than 8 bytes is read from its first 8.
  TaggedRecord longer = TaggedRecord::WithMessage(ct::kSettingSet);
  Bytes item;
  TaggedRecord scratch;
  // Takes the bytes AppendDateTime writes for 7.25, less the record's first 4, and adds "xx" after
  // them; the setting still reads as 7.25.
  scratch.AppendDateTime(7.25);
  item = scratch.bytes().substr(4) + "xx";
  longer.AppendInteger(st::kMessagePurgeInterval);
  longer.AppendStream(item);
  Tell(longer);
  EXPECT_EQ(settings_.Snapshot()->MessagePurgeInterval, 7.25);
}

TEST_F(ConsoleAdminTest, AuditSettingsDropOrDialTheAuditLink) {
  // Clears the recorded deferred calls, sends one settings record, and returns the calls that
  // record caused.
  const auto change = [&](const std::function<void(TaggedRecord&)>& fill) {
    later_.Clear();
    TaggedRecord r = TaggedRecord::WithMessage(ct::kSettingSet);
    fill(r);
    Tell(r);
    return later_.Calls();
  };
  using Calls = std::vector<std::string>;
  // Turning audit on dials. A rename alone does nothing. A new address drops the outgoing links,
  // as does switching off together with an address change. Switching off again, when the step
  // before already did, calls nothing.
  EXPECT_EQ(change([](TaggedRecord& r) { r.AddBoolean(st::kAuditEnable, true); }), Calls{"dial audit"});
  EXPECT_EQ(change([](TaggedRecord& r) { r.AddString(st::kAuditName, "renamed"); }), Calls{});
  EXPECT_EQ(change([](TaggedRecord& r) { r.AddString(st::kAuditIP, "10.0.0.9"); }), Calls{"cDisconnectOutAudits"});
  EXPECT_EQ(change([](TaggedRecord& r) { r.AddBoolean(st::kAuditEnable, false).AddString(st::kAuditIP, "x"); }),
            Calls{"cDisconnectOutAudits"});
  EXPECT_EQ(change([](TaggedRecord& r) { r.AddBoolean(st::kAuditEnable, false); }), Calls{});

  // The audit queue table is created only when the queue is enabled.
  EXPECT_FALSE(tables_.Exists("TDAuditQueue"));
  change([](TaggedRecord& r) { r.AddBoolean(st::kAuditQueueEnable, true); });
  EXPECT_TRUE(tables_.Exists("TDAuditQueue"));
  EXPECT_EQ(LogCount("Starting audit queue ..."), 1);
  EXPECT_EQ(LogCount("Audit queue has started."), 1);
  // Enabling the queue a second time logs no second start.
  change([](TaggedRecord& r) { r.AddBoolean(st::kAuditQueueEnable, true); });
  EXPECT_EQ(LogCount("Starting audit queue ..."), 1);
}

TEST_F(ConsoleAdminTest, AccountsAreReplacedAsAWhole) {
  AddAccount("old", "old-pw", true);
  TaggedRecord set = TaggedRecord::WithMessage(ct::kAccountsSet);
  // A password and right before any name belong to no account and are dropped, so exactly two
  // accounts come back.
  set.AddString(at::kAccountPassword, "before any account").AddBoolean(at::kConsoleRight, true);
  set.AddString(at::kAccountName, "zeta").AddString(at::kAccountPassword, cEncryptString("z"));
  set.AddBoolean(at::kConsoleRight, false).AddBoolean(at::kPipeRight, true);
  set.AddString(at::kAccountName, "Alpha").AddString(at::kAccountPassword, cEncryptString("a"));
  set.AddBoolean(at::kConsoleRight, true).AddBoolean(at::kPipeRight, false);
  // Sent without Tell; the AccountsGet right after it is the wait.
  ASSERT_TRUE(console_->Send(set));

  auto list = Ask(TaggedRecord::WithMessage(ct::kAccountsGet), ct::kAccountsSet);
  ASSERT_TRUE(list);
  const auto pairs = Pairs(list->record);
  ASSERT_EQ(pairs.size(), 8u);
  // Each account is listed as name, password, console right, pipe right, and Alpha comes first
  // even though zeta was sent first.
  EXPECT_EQ(pairs[0], std::make_pair(at::kAccountName, Bytes("Alpha")));
  EXPECT_EQ(pairs[1], std::make_pair(at::kAccountPassword, cEncryptString("a")));
  EXPECT_TRUE(AsBoolean(pairs[2].second));
  EXPECT_FALSE(AsBoolean(pairs[3].second));
  EXPECT_EQ(pairs[4], std::make_pair(at::kAccountName, Bytes("zeta")));
  EXPECT_FALSE(AsBoolean(pairs[6].second));
  EXPECT_TRUE(AsBoolean(pairs[7].second));
  const auto rows = data_.cRefreshTDAccount();
  ASSERT_EQ(rows.size(), 2u);
  // AccountRow holds name, encrypted password, console right and pipe right, in the same order as
  // the listing.
  EXPECT_EQ(rows[0], (store::AccountRow{"Alpha", cEncryptString("a"), true, false}));
  EXPECT_EQ(rows[1], (store::AccountRow{"zeta", cEncryptString("z"), false, true}));

  // No entries: every account goes, in memory and in the table.
  ASSERT_TRUE(console_->Send(TaggedRecord::WithMessage(ct::kAccountsSet)));
  auto none = Ask(TaggedRecord::WithMessage(ct::kAccountsGet), ct::kAccountsSet);
  ASSERT_TRUE(none);
  EXPECT_TRUE(Pairs(none->record).empty());
  // Both the table and the directory's copy end up empty.
  EXPECT_TRUE(data_.cRefreshTDAccount().empty());
  EXPECT_TRUE(directory_.AccountsCopy().empty());
}

}  // namespace
}  // namespace tavrel::server::console_test
