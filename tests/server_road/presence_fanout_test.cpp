// Presence against the in-process server: who receives a status change, the status cache,
// profiles and groups, the client's own user only, the directory by client version, requests,
// and the lost signal.
#include <gtest/gtest.h>

#include "tests/server_road/road_fixture.h"

namespace tavrel::server::road_test {
namespace {

using testing::Received;
namespace pt = presence_msg::tag;

// Quiet time read after the expected records so that a second copy would show; also the whole wait
// for clients that should receive nothing.
constexpr auto kFanoutQuiet = 300ms;

// Counts only single records numbered cm::kStatus whose UID matches `uid` by SameText; statuses
// packed inside a kStatusBatch are not counted, so a batch reply adds nothing here.
int CountFanoutStatusesOf(const std::vector<Received>& records, const std::string& uid) {
  int n = 0;
  for (const Received& r : records) {
    if (r.number == cm::kStatus && SameText(r.record.cGetString(status_tag::kUID), uid)) ++n;
  }
  return n;
}

// Groups in the order ReadStatus decodes them, so the tests below compare both membership and
// order.
std::vector<std::string> GroupsOf(const TaggedRecord& status) { return ReadStatus(status).groups; }

// Reads until what has come satisfies `done`, then until the link has been quiet for kFanoutQuiet, so
// that a second copy would show too.
std::vector<Received> CollectUntil(TestClient& client, const std::function<bool(const std::vector<Received>&)>& done) {
  // Drains in 20ms slices for up to 60s; the WaitFor result is not checked, so on a timeout the
  // caller gets whatever came and its own expectations fail.
  std::vector<Received> seen;
  WaitFor(
      [&] {
        for (Received& r : client.Drain(20ms)) seen.push_back(std::move(r));
        return done(seen);
      },
      60s);
  // The extra quiet read is what lets callers assert a count of exactly one rather than at least
  // one.
  for (Received& r : client.Drain(kFanoutQuiet)) seen.push_back(std::move(r));
  return seen;
}

// Everything until at least `count` statuses of the user have come, and the quiet time after.
std::vector<Received> CollectStatusesOf(TestClient& client, const std::string& uid, int count = 1) {
  // `count` defaults to 1, so one status of the user ends the first phase.
  return CollectUntil(client, [&](const std::vector<Received>& seen) { return CountFanoutStatusesOf(seen, uid) >= count; });
}

class PresenceTest : public RoadServer {
 protected:
  // Every user of the directory in the order the server walks it.
  std::vector<std::string> UsersInOrder() { return directory_.cGetUsersAll(); }
};

// Dee is put in mode 0 and Cid starts in mode 1 with no subscription, so only Ann's and Bob's
// sessions take part in the broadcast.
TEST_F(PresenceTest, StatusChangeReachesEveryAllowedSessionOnce) {
  const std::string a = NewId(), b = NewId(), c = NewId(), d = NewId();
  auto ca = Online(a, "Ann");
  auto cb = Online(b, "Bob");
  ClientOptions subscribed_only;
  subscribed_only.status_mode = 1;
  auto cc = Online(c, "Cid", "3.5.0.0", subscribed_only);
  auto cd = Online(d, "Dee");
  ASSERT_TRUE(ca && cb && cc && cd);
  // The drains after it throw away the statuses from the four logons, so every count below starts
  // from zero.
  ASSERT_TRUE(cd->Send(TaggedRecord::WithMessage(cm::kStatusMode)));  // no tag: mode 0, nobody
  for (auto* client : {ca.get(), cb.get(), cc.get(), cd.get()}) client->Drain(kFanoutQuiet);

  ASSERT_TRUE(ca->SendStatus(testing::MakeStatus(a, 4, "Away", "Ann")));
  EXPECT_EQ(CountFanoutStatusesOf(CollectStatusesOf(*ca, a), a), 1) << "a user's own session sees its status too";
  EXPECT_EQ(CountFanoutStatusesOf(CollectStatusesOf(*cb, a), a), 1);
  EXPECT_EQ(CountFanoutStatusesOf(cc->Drain(kFanoutQuiet), a), 0) << "mode 1 with nothing subscribed";
  EXPECT_EQ(CountFanoutStatusesOf(cd->Drain(kFanoutQuiet), a), 0) << "mode 0";

  // Tracking brings the status at once and every later change.
  ASSERT_TRUE(cc->Send(TaggedRecord::WithMessage(cm::kRequestStatusTracking).AddString(pt::kTrackUID, a)));
  // The reply to tracking is Ann's current status, still "Away" from the change above.
  const auto tracked = cc->ReadUntil(cm::kStatus);
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->record.cGetString(status_tag::kStatusText), "Away");
  ASSERT_TRUE(ca->SendStatus(testing::MakeStatus(a, 1, "Back", "Ann")));
  const auto after_tracking = CollectStatusesOf(*cc, a);
  EXPECT_EQ(CountFanoutStatusesOf(after_tracking, a), 1);
  // Cid tracks only Ann, so Bob's statuses must not come through the tracking either.
  EXPECT_EQ(CountFanoutStatusesOf(after_tracking, b), 0);

  // Mode 0 still gets everything it asks for.
  ASSERT_TRUE(cd->Send(BuildRequestStatus()));
  // The batch is the answer to Dee's own request; the quiet drain after it shows no single status
  // of Ann came alongside.
  const auto batch = cd->ReadUntil(cm::kStatusBatch);
  ASSERT_TRUE(batch);
  EXPECT_EQ(CountFanoutStatusesOf(cd->Drain(kFanoutQuiet), a), 0);
}

TEST_F(PresenceTest, OneEnvelopePerViewerProfileAndProfilesLimitUsersAndGroups) {
  const std::string rid = NewId();
  {
    auto lock = directory_.LockProfiles();
    // The profile's only object is the server group G=Sales, so viewers holding this profile may
    // see members of that group and nobody else.
    directory_.cAddProfile(rid).Objects.insert("G=Sales");
  }
  const std::string ann = NewId(), pia = NewId(), pat = NewId(), ned = NewId(), out = NewId();
  for (const auto& [uid, name] : {std::pair{pia, "Pia"}, std::pair{pat, "Pat"}, std::pair{ned, "Ned"}}) {
    AddUser(uid, name);
  }
  for (const auto& uid : {pia, pat}) {
    auto lock = directory_.LockUsers();
    // Pia and Pat take the profile; Ned, Ann and Out keep none.
    directory_.cSearchUser(uid)->RID = rid;
  }
  auto cpia = Online(pia, "Pia");
  auto cpat = Online(pat, "Pat");
  auto cned = Online(ned, "Ned");
  auto cann = Online(ann, "Ann");
  auto cout = Online(out, "Out");
  ASSERT_TRUE(cpia && cpat && cned && cann && cout);
  // Ann is in the server group Sales (given by the console); Out is not.
  directory_.cAddGroupToUser(ann, "G=Sales");
  // Both sides of the membership are set: the group on the user and the user in the group.
  directory_.cAddUserToGroup("G=Sales", ann);
  for (auto* client : {cpia.get(), cpat.get(), cned.get(), cann.get(), cout.get()}) client->Drain(kFanoutQuiet);

  auto status = testing::MakeStatus(ann, 4, "Away", "Ann");
  status.groups = {"W=OFFICE"};
  ASSERT_TRUE(cann->SendStatus(status));
  ASSERT_TRUE(cout->SendStatus(testing::MakeStatus(out, 4, "Away", "Out")));

  for (auto* viewer : {cpia.get(), cpat.get()}) {
    const auto seen = CollectStatusesOf(*viewer, ann);
    ASSERT_EQ(CountFanoutStatusesOf(seen, ann), 1);
    EXPECT_EQ(CountFanoutStatusesOf(seen, out), 0) << "not in the viewer's profile";
    for (const auto& r : seen) {
      if (r.number == cm::kStatus) {
        // Profile viewers get the group list cut to what the profile allows, so Ann's own W=OFFICE
        // is gone.
        EXPECT_EQ(GroupsOf(r.record), std::vector<std::string>{"G=Sales"});
      }
    }
  }
  const auto plain = CollectUntil(*cned, [&](const std::vector<Received>& seen) {
    return CountFanoutStatusesOf(seen, ann) > 0 && CountFanoutStatusesOf(seen, out) > 0;
  });
  ASSERT_EQ(CountFanoutStatusesOf(plain, ann), 1);
  EXPECT_EQ(CountFanoutStatusesOf(plain, out), 1);
  for (const auto& r : plain) {
    if (r.number == cm::kStatus && SameText(r.record.cGetString(status_tag::kUID), ann)) {
      // Viewers without a profile see the client's groups first, then the server groups.
      EXPECT_EQ(GroupsOf(r.record), (std::vector<std::string>{"W=OFFICE", "G=Sales"}));
    }
  }

  // Five viewers, two profiles: two envelopes were made, one for each.
  auto lock = directory_.LockUsers();
  std::vector<std::string> keys;
  // StatusCache holds one built copy per viewer profile: the empty profile key and rid share the
  // same suffix, so Ann, Ned and Out share one entry and Pia and Pat the other. The users lock is
  // held to the end of the test.
  for (const auto& [key, copy] : directory_.cSearchUser(ann)->StatusCache) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"+RC4S", rid + "+RC4S"}));
}

TEST_F(PresenceTest, ClientSpeaksOnlyForItsOwnUser) {
  const std::string ann = NewId(), bob = NewId();
  AddUser(bob, "Bob");
  auto cann = Online(ann, "Ann");
  auto cbob = Online(bob, "Bob");
  ASSERT_TRUE(cann && cbob);
  cann->Drain(kFanoutQuiet);
  cbob->Drain(kFanoutQuiet);

  // Ann's session sends a status naming Bob; it is refused with a log line naming the sender's
  // address and never reaches Bob's session.
  ASSERT_TRUE(cann->SendStatus(testing::MakeStatus(bob, 2, "Offline", "Bob")));
  ASSERT_TRUE(WaitForLog("Security: A status for another user was received from 127.0.0.1"));
  EXPECT_EQ(CountFanoutStatusesOf(cbob->Drain(kFanoutQuiet), bob), 0);
  {
    auto lock = directory_.LockUsers();
    // Bob's status code and session stay as his own logon left them.
    EXPECT_EQ(directory_.cSearchUser(bob)->STI, 1) << "Bob's status is his own";
    EXPECT_EQ(directory_.cSearchUser(bob)->SessionID, SessionByUID(bob));
  }

  // A status without a UID is taken as the client's own.
  auto mine = testing::MakeStatus("", 4, "Lunch", "Ann");
  ASSERT_TRUE(cann->Send(BuildStatus(mine)));
  const auto seen = cbob->ReadUntil(cm::kStatus);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->record.cGetString(status_tag::kUID), ann);
  EXPECT_EQ(seen->record.cGetString(status_tag::kStatusText), "Lunch");
}

TEST_F(PresenceTest, StatusCarryingThisServersIdChangesNothing) {
  const std::string ann = NewId();
  auto cann = Online(ann, "Ann");
  ASSERT_TRUE(cann);
  cann->Drain(kFanoutQuiet);
  auto echoed = testing::MakeStatus(ann, 4, "Echo", "Ann");
  // A status stamped with this server's id is taken as one that has come back around: it is
  // neither fanned out nor logged as a change.
  echoed.server_id = server_id_;
  ASSERT_TRUE(cann->SendStatus(echoed));
  EXPECT_EQ(CountFanoutStatusesOf(cann->Drain(kFanoutQuiet), ann), 0);
  EXPECT_EQ(LogCount("Ann status changed. (Echo)"), 0);
}

TEST_F(PresenceTest, OnlineOfflineAndChangedStatusesWithTheirLines) {
  const std::string ann = NewId();
  AddUser(ann, "Ann");
  {
    auto lock = directory_.LockUsers();
    // A small LastLogon is planted so the later check, well above 1.0, proves the logon stamp was
    // rewritten.
    directory_.cSearchUser(ann)->LastLogon = 1.0;
  }
  auto cann = LogOn(ann);
  ASSERT_TRUE(cann);
  ASSERT_TRUE(cann->SendStatus(testing::MakeStatus(ann, 1, "Available", "Ann")));
  ASSERT_TRUE(WaitForLog("Ann user online."));
  // The stamp goes in after the line.
  EXPECT_TRUE(WaitFor([&] {
    auto lock = directory_.LockUsers();
    return directory_.cSearchUser(ann)->LastLogon > 40000.0;
  })) << "stamped when coming online";
  ASSERT_TRUE(cann->SendStatus(testing::MakeStatus(ann, 1, "Busy", "Ann")));
  ASSERT_TRUE(WaitForLog("Ann status changed. (Busy)"));

  ASSERT_TRUE(cann->SendStatus(testing::MakeStatus(ann, 2, "Offline", "Ann")));
  // Going offline is answered with a kUserDisconnect that keeps the location.
  const auto order = cann->ReadUntil(cm::kUserDisconnect);
  ASSERT_TRUE(order);
  EXPECT_TRUE(order->record.cGetBoolean(logon_msg::tag::kKeepLocation));
  EXPECT_TRUE(WaitForLog("Ann user going offline."));

  // A client that sends one message and quits is not dropped.
  const std::string api = NewId();
  ClientOptions options;
  options.api_client = true;
  // An API client going offline gets no disconnect order and no offline line within the quiet
  // time.
  auto capi = LogOn(api, "", "", "", options);
  ASSERT_TRUE(capi);
  ASSERT_TRUE(capi->SendStatus(testing::MakeStatus(api, 1, "Available", "Api")));
  ASSERT_TRUE(capi->SendStatus(testing::MakeStatus(api, 2, "Offline", "Api")));
  EXPECT_FALSE(capi->ReadUntil(cm::kUserDisconnect, kFanoutQuiet));
  EXPECT_EQ(LogCount("Api user going offline."), 0);
}

TEST_F(PresenceTest, ClientGroupsReplaceTheirOwnAndServerGroupsStay) {
  const std::string ann = NewId();
  auto cann = LogOn(ann);
  ASSERT_TRUE(cann);
  auto first = testing::MakeStatus(ann, 1, "Available", "Ann");
  // The first client list has two groups; the second below replaces all of it.
  first.groups = {"W=HOME", "D=Staff.CORP"};
  ASSERT_TRUE(cann->SendStatus(first));
  ASSERT_TRUE(cann->ReadUntil(cm::kStatus));
  directory_.cAddGroupToUser(ann, "G=Sales");
  directory_.cAddUserToGroup("G=Sales", ann);

  auto second = testing::MakeStatus(ann, 1, "Available", "Ann");
  second.groups = {"W=OFFICE"};
  ASSERT_TRUE(cann->SendStatus(second));
  const auto seen = cann->ReadUntil(cm::kStatus);
  ASSERT_TRUE(seen);
  // W=OFFICE replaces W=HOME and D=Staff.CORP, while G=Sales, added by the server between the two
  // statuses, stays and follows the client's groups.
  EXPECT_EQ(GroupsOf(seen->record), (std::vector<std::string>{"W=OFFICE", "G=Sales"}));
  // Replacement also takes Ann out of the directory's index for the dropped group.
  EXPECT_EQ(directory_.cGetUsersByGroup("W=HOME"), std::vector<std::string>{});
  EXPECT_EQ(directory_.cGetUsersByGroup("W=OFFICE"), std::vector<std::string>{ann});
  auto lock = directory_.LockUsers();
  const TUser* user = directory_.cSearchUser(ann);
  EXPECT_EQ(std::vector<std::string>(user->Groups.begin(), user->Groups.end()),
            (std::vector<std::string>{"G=Sales", "W=OFFICE"}));
  // The groupless copy keeps the status without any group, for use where groups must be taken
  // away.
  EXPECT_TRUE(ReadStatus(TaggedRecord(user->GrouplessStatus)).groups.empty());
  EXPECT_EQ(ReadStatus(TaggedRecord(user->Status)).server_id, server_id_) << "stamped with this server's id";
}

TEST_F(PresenceTest, NewUserGetsTheProfileAndTheNotice) {
  const std::string rid = NewId(), admin = NewId(), ann = NewId();
  {
    auto lock = directory_.LockProfiles();
    directory_.cAddProfile(rid);
  }
  // Three settings act on a first logon: the default profile, a notice to `admin` and an audit
  // report.
  Set([&](store::ServerSettings& s) {
    s.UsersProfile = true;
    s.UsersRID = rid;
    s.UsersMessage = true;
    s.UsersUID = admin;
    s.AuditEnable = true;
  });
  auto cann = Online(ann, "Ann", "3.0.3.500");
  ASSERT_TRUE(cann);
  ASSERT_TRUE(WaitForLog("Ann new user created."));
  ASSERT_TRUE(WaitFor([&] { return !notices_.notices().empty(); }));
  const auto notice = notices_.notices().front();
  EXPECT_EQ(notice.recipient, admin);
  EXPECT_EQ(notice.sender, ann);
  EXPECT_EQ(notice.subject, "NOTICE: [New User]");
  // The notice lines carry the identity, the peer address and the client version from the logon.
  EXPECT_EQ(notice.lines,
            (std::vector<std::string>{"[New User]", "", "Identity: Ann", "IP: 127.0.0.1", "Version: 3.0.3.500"}));
  EXPECT_EQ(directory_.cGetProfileByUser(ann), rid);
  ASSERT_TRUE(WaitFor([&] { return !audit_.reports().empty(); }));
  // The first audit report carries code 4 with Ann's status as its payload.
  EXPECT_EQ(audit_.reports().front().first, 4);
  EXPECT_EQ(ReadStatus(TaggedRecord(audit_.reports().front().second)).uid, ann);
}

struct VersionCase {
  const char* version;
  // Whether the client version is expected to receive the directory in kStatusBatch records
  // instead of single statuses.
  bool batches;
  friend std::ostream& operator<<(std::ostream& out, const VersionCase& c) { return out << "version " << c.version; }
};

class DirectoryByVersionTest : public PresenceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DirectoryByVersionTest, OneHundredTwentyUsers) {
  std::vector<std::string> uids;
  for (int i = 0; i < 120; ++i) {
    uids.push_back(NewId());
    AddUser(uids.back(), "User " + std::to_string(i));
  }
  const std::string viewer = uids[7];
  // The viewer is itself one of the 120 users, so every reply covers exactly 120 statuses.
  auto client = Online(viewer, "User 7", GetParam().version);
  ASSERT_TRUE(client);
  // The viewer's own coming online arrives first and is drained before the request.
  ASSERT_TRUE(client->ReadUntil(cm::kStatus));  // its own change
  client->Drain(kFanoutQuiet);
  ASSERT_TRUE(client->Send(BuildRequestStatus()));

  std::vector<std::string> seen;
  if (GetParam().batches) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 4; ++i) {
      const auto batch = client->ReadUntil(cm::kStatusBatch);
      ASSERT_TRUE(batch) << "batch " << i;
      const auto statuses = ReadStatusBatch(batch->record);
      ASSERT_TRUE(statuses);
      sizes.push_back(statuses->size());
      for (const Bytes& s : *statuses) seen.push_back(ReadStatus(TaggedRecord(s)).uid);
    }
    // 1 + 50 + 50 + 19 = 120: batches hold at most 50 statuses, after a first batch of one.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 50, 50, 19}));
  } else {
    for (int i = 0; i < 120; ++i) {
      const auto status = client->ReadUntil(cm::kStatus);
      ASSERT_TRUE(status) << "status " << i;
      seen.push_back(status->record.cGetString(status_tag::kUID));
    }
  }
  // Whichever form is used, the statuses come in the directory's walking order and nothing
  // follows.
  EXPECT_EQ(seen, UsersInOrder());
  const auto rest = client->Drain(kFanoutQuiet);
  EXPECT_TRUE(rest.empty()) << rest.size() << " more records";
  EXPECT_EQ(LogCount("User 7 requesting status."), 1);
  EXPECT_TRUE(WaitForLog("User 7 status sent."));
}

INSTANTIATE_TEST_SUITE_P(Versions, DirectoryByVersionTest,
                         ::testing::Values(VersionCase{"3.0.3.464", false}, VersionCase{"3.0.3.465", true},
                                           VersionCase{"3.0.3.999", true}, VersionCase{"3.0.3.1000", true}),
                         [](const auto& info) {
                           std::string name = info.param.version;
                           // Dots are swapped for underscores because gtest parameter names may
                           // hold only letters, digits and underscores.
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(PresenceTest, QueryFindsIdentitiesContainingTheTextInAnyCase) {
  const std::string smith = NewId(), joanna = NewId(), bob = NewId(), me = NewId();
  AddUser(smith, "Ann Smith");
  AddUser(joanna, "JOANNA");
  AddUser(bob, "Bob");
  auto client = Online(me, "Me");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ReadUntil(cm::kStatus));
  client->Drain(kFanoutQuiet);

  // The query text has spaces around it; "ann" matches "Ann Smith" and "JOANNA" in any case, but
  // not Bob or the asker "Me".
  ASSERT_TRUE(client->Send(TaggedRecord::WithMessage(cm::kRequestStatusQuery).AddString(pt::kQueryText, "  ann ")));
  std::vector<std::string> found;
  // Collection stops at two records and the quiet time after it shows no third.
  for (const auto& r : CollectUntil(*client, [](const std::vector<Received>& seen) { return seen.size() >= 2; }))
    found.push_back(r.record.cGetString(status_tag::kUID));
  std::vector<std::string> expected{smith, joanna};
  // Matches come sorted without regard to case.
  std::sort(expected.begin(), expected.end(), NoCaseLess{});
  EXPECT_EQ(found, expected);

  // A query of only spaces produces no reply at all.
  ASSERT_TRUE(client->Send(TaggedRecord::WithMessage(cm::kRequestStatusQuery).AddString(pt::kQueryText, " ")));
  EXPECT_TRUE(client->Drain(kFanoutQuiet).empty());
}

TEST_F(PresenceTest, LostSignalIsPublishedToTheOthers) {
  const std::string ann = NewId(), bob = NewId();
  auto cann = Online(ann, "Ann");
  auto cbob = Online(bob, "Bob");
  ASSERT_TRUE(cann && cbob);
  ASSERT_EQ(CountFanoutStatusesOf(CollectStatusesOf(*cbob, bob), bob), 1) << "its own status";

  // Closing the link without an offline status makes the server publish the lost signal for Ann.
  cann->Close();
  const auto lost = cbob->ReadUntil(cm::kStatus);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->record.cGetString(status_tag::kUID), ann);
  EXPECT_EQ(lost->record.cGetInteger(status_tag::kStatusCode), 2);
  EXPECT_EQ(lost->record.cGetString(status_tag::kStatusText), "Offline (Lost Signal)");
  // The cleared server id stays, and this server's id follows it.
  std::vector<std::string> ids;
  lost->record.ForEachPair([&](std::int32_t tag, ByteView value) {
    if (tag == status_tag::kServerID) ids.emplace_back(value);
    return true;
  });
  // The record holds two kServerID pairs: a cleared one first, then this server's id.
  EXPECT_EQ(ids, (std::vector<std::string>{"", server_id_}));
  EXPECT_TRUE(WaitForLog("Ann abrupt disconnect."));
  EXPECT_TRUE(WaitForLog("Ann user offline."));
}

// Users going offline one after another, as when a pipe drops or many clients leave at once,
// among many sessions that see none of them: each status reaches its viewers without a walk of
// the session table, which made such a wave cost the square of the sessions.
TEST_F(PresenceTest, AWaveOfOfflineStatusesWalksNoSessionPerStatus) {
  constexpr int kLeaving = 12;
  // These sessions are placed straight into the session table, authenticated and in tracked mode,
  // and track nobody, so they must receive none of the statuses below.
  constexpr int kSeeingNobody = 400;
  const std::string watcher_uid = NewId();
  auto watcher = Online(watcher_uid, "Wes");  // sees everybody
  ASSERT_TRUE(watcher);
  std::vector<std::string> uids;
  std::vector<std::unique_ptr<TestClient>> leaving;
  for (int i = 0; i < kLeaving; ++i) {
    uids.push_back(NewId());
    leaving.push_back(Online(uids.back(), "Leaver " + std::to_string(i)));
    ASSERT_TRUE(leaving.back());
  }
  SessionTable& sessions = ctx_.sessions();
  {
    auto lock = sessions.Lock();
    for (int i = 0; i < kSeeingNobody; ++i) {
      TSession* idle = sessions.cAddSession(NewId());
      sessions.SetKind(*idle, kSessionClient);
      sessions.SetStatusMode(*idle, kStatusModeTracked);
      idle->Authenticated = true;
    }
  }
  // Waits until the last leaver is seen online by the watcher, so the logon statuses are not mixed
  // with the offline wave.
  CollectUntil(*watcher, [&](const std::vector<Received>& seen) {
    return CountFanoutStatusesOf(seen, uids.back()) >= 1;
  });

  // The table's walked count is read under its lock before the wave and compared after it.
  const std::uint64_t walked_before = [&] {
    auto lock = sessions.Lock();
    return sessions.Walked();
  }();
  // Each close is an abrupt drop, so every leaver's status goes out through the lost-signal road.
  for (auto& client : leaving) client->Close();
  const auto seen = CollectUntil(*watcher, [&](const std::vector<Received>& got) {
    return std::all_of(uids.begin(), uids.end(), [&](const std::string& uid) {
      return CountFanoutStatusesOf(got, uid) >= 1;
    });
  });
  // Each leaver's offline status reaches the watcher exactly once.
  for (const std::string& uid : uids) EXPECT_EQ(CountFanoutStatusesOf(seen, uid), 1) << uid;
  auto lock = sessions.Lock();
  // A walk per status would pass every session kLeaving times; one walk by other work is allowed.
  EXPECT_LT(sessions.Walked() - walked_before, sessions.Count() + kLeaving);
}

TEST_F(PresenceTest, GrouplessStatusesTakeGroupsAway) {
  const std::string ann = NewId(), bob = NewId();
  auto cann = LogOn(ann);
  auto cbob = Online(bob, "Bob");
  ASSERT_TRUE(cann && cbob);
  auto status = testing::MakeStatus(ann, 1, "Available", "Ann");
  status.groups = {"W=OFFICE"};
  ASSERT_TRUE(cann->SendStatus(status));
  ASSERT_GE(CountFanoutStatusesOf(CollectStatusesOf(*cbob, ann), ann), 1);

  // The second id belongs to no user and is skipped; only Ann's status goes to Bob's session, with
  // its groups removed.
  presence_.cOutClearStatusesToUserSession(SessionByUID(bob), {ann, NewId()});
  const auto seen = CollectUntil(*cbob, [](const std::vector<Received>& got) { return !got.empty(); });
  ASSERT_EQ(seen.size(), 1u) << "unknown users are skipped";
  EXPECT_EQ(seen.front().record.cGetString(status_tag::kUID), ann);
  EXPECT_TRUE(GroupsOf(seen.front().record).empty());
}

}  // namespace
}  // namespace tavrel::server::road_test
