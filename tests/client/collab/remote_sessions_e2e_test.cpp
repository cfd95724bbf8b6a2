// Remote-control negotiation, application sharing and voice between headless clients in this
// process and the built server, with the stand-in programs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "protocol/password_hash.h"
#include "remote_sessions_fixture.h"
#include "tests/server_audit/audit_fake.h"

namespace tavrel::e2e {
namespace {

class RemoteSessionsE2E : public RemoteSessionsFixture {};

TEST_F(RemoteSessionsE2E, RequestStartsTheHostAndTheViewerWithOneTokenBetweenThem) {
  StartAll();
  // The requester's options travel in 114; the target adds its own cursor switch first.
  anna.SetOption("CRemoteMouse", true);
  anna.SetOption("CRemoteNotify", true);
  anna.SetOption("CRemoteTimer", true);
  anna.SetText("ERemoteTimer", "5000");
  bob.SetOption("CRemoteCursor", true);

  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 1); }))
      << anna.client->Log() << bob.client->Log() << ServerTail() << anna.Raw("TavrelRem") << bob.Raw("TavrelRem")
      << anna.status() << "|" << bob.status();
  const auto hosts = bob.Starts("TavrelRem");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Switches(),
            (Args{"/NOCLIENT", "/CLOSE", "/CURSOR", "/NAME=" + bob.DirectoryName("UID-ANNA"), "/NOMOUSE", "/NOTIFY",
                  "/TIMER=5000"}));
  ASSERT_EQ(hosts[0].file.size(), 1u);
  ASSERT_TRUE(hosts[0].file[0].starts_with("/TOKEN="));
  const std::string token = hosts[0].file[0].substr(7);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(Private(hosts[0].FileSwitch()));

  const Start viewer = anna.Starts("TavrelRem")[0];
  EXPECT_EQ(viewer.Switches(), (Args{"/CLOSE", "/NOLUMIVAR", "/CAPTION=Remote: " + anna.DirectoryName("UID-BOB"),
                                     "/CONNECT=" + bob.address()}));
  EXPECT_EQ(viewer.file, (std::vector<std::string>{"/PASSWORD=" + token}));
  EXPECT_TRUE(Private(viewer.FileSwitch()));
  EXPECT_TRUE(Until([&] { return anna.status().empty(); })) << anna.status();

  // The host already runs: it is not started again and takes the next viewer's token.
  ASSERT_TRUE(Until([&] { return bob.Started("TavrelRem", 1); }));
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 2); })) << bob.client->Log();
  EXPECT_EQ(bob.Starts("TavrelRem").size(), 1u);
  const std::string second = anna.Starts("TavrelRem")[1].file.at(0).substr(10);
  EXPECT_NE(second, token);
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "TOKEN " + second); }));
}

// The target's user is asked unless a password was verified; the answer decides, and a cleared
// box stops the question.
TEST_F(RemoteSessionsE2E, TargetUserConfirmsOrDenies) {
  StartAll();
  bob.SetOption("CConfirmRemoteControl", true);
  struct Case {
    const char* name;
    client::ConfirmAnswer answer;
    bool ask_again;
    bool started;
  };
  const Case cases[] = {
      {"No", client::ConfirmAnswer::kNo, true, false},
      {"Yes", client::ConfirmAnswer::kYes, true, true},
      {"Yes, not asking again", client::ConfirmAnswer::kYes, false, true},
  };
  std::size_t viewers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host from the case before would take the request without a new start.
    for (const Start& s : bob.Starts("TavrelRem")) ::kill(s.pid, SIGTERM);
    ASSERT_TRUE(Until([&] { return !bob.sessions->program_windows().Exists(client::kHostWindowTitle); }));
    bob.client->rt().windows().ClearCalls();
    bob.client->rt().windows().script().confirm.push_back({c.answer, c.ask_again});
    anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
    if (c.started) {
      ++viewers;
      EXPECT_TRUE(Until([&] { return anna.Started("TavrelRem", viewers); })) << bob.client->Log();
    } else {
      EXPECT_TRUE(Until([&] { return anna.status() == "Remote control access was denied."; })) << anna.status();
      EXPECT_TRUE(bob.Starts("TavrelRem").empty());
    }
    EXPECT_TRUE(bob.client->rt().windows().Called("TFConfirm.Execute \"Allow remote control from " +
                                                   bob.DirectoryName("UID-ANNA") + "?\""))
        << ::testing::PrintToString(bob.client->rt().windows().calls());
  }
  EXPECT_FALSE(bob.client->rt().settings().GetOptB("CConfirmRemoteControl", "Checked"));
}

TEST_F(RemoteSessionsE2E, HostThatCannotStartIsReportedToTheRequester) {
  StartAll();
  ASSERT_EQ(::unlink((bob.client->folder() + "TavrelRem").c_str()), 0);
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  EXPECT_TRUE(Until([&] { return anna.status() == "The remote host was unable to start"; })) << anna.status();
  EXPECT_TRUE(anna.Starts("TavrelRem").empty());
}

// Settings records that no approved request of the same user precedes start nothing.
TEST_F(RemoteSessionsE2E, SettingsWithoutTheMatchingRequestAreIgnored) {
  StartAll();
  auto carl = Scripted("UID-CARL", "Carl");
  ASSERT_TRUE(carl);
  const auto to_bob = [&](TaggedRecord record) {
    const std::string channel = CreateUniqueID();
    record.cSetString(9, channel);
    TaggedRecord join = TaggedRecord::WithMessage(1);
    join.AddString(9, channel).AddString(10, "UID-BOB");
    ASSERT_TRUE(carl->Send(join) && carl->Send(record));
  };
  const auto settings = [](const std::string& uid, const std::string& id) {
    TaggedRecord r = TaggedRecord::WithMessage(114);
    r.AddString(9, "").AddString(10, uid).AddString(100, "Carl").AddBoolean(101, false).AddString(112, id);
    return r;
  };
  const auto request = [](const std::string& id) {
    TaggedRecord r = TaggedRecord::WithMessage(108);
    r.AddString(9, "").AddString(10, "UID-CARL").AddString(17, "Carl").AddString(112, id);
    return r;
  };
  struct Case {
    const char* name;
    bool password;     // the target asks for a password
    bool request;      // a 108 of Carl's comes first
    bool settings_as;  // the 114 claims Anna instead of Carl
  };
  const Case cases[] = {
      {"no request at all", false, false, false},
      {"request of another user", false, true, true},
      {"password asked, never answered", true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob.SetOption("CRemoteHost", c.password);
    bob.SetText("ERemoteHost", "secret");
    const std::string id = CreateUniqueID();
    if (c.request) to_bob(request(id));
    to_bob(settings(c.settings_as ? "UID-ANNA" : "UID-CARL", id));
    // A notice sent after them shows that Bob has handled them.
    const std::string marker = "marker " + std::to_string(++n);
    TaggedRecord inform = TaggedRecord::WithMessage(107);
    inform.AddString(9, "").AddString(100, marker);
    to_bob(inform);
    ASSERT_TRUE(Until([&] { return bob.status() == marker; })) << bob.status() << bob.client->Log();
    EXPECT_TRUE(bob.Starts("TavrelRem").empty());
  }
}

// The audit server sees the target's receipts: received, then refused for a wrong password; a
// password that differs only in case and surrounding blanks is taken.
TEST_F(RemoteSessionsE2E, WrongPasswordIsRefusedWithStateFourSeenByTheAudit) {
  server::audit_test::AuditListener listener;
  std::mutex lock;
  std::vector<std::pair<std::string, std::int32_t>> receipts;  // UID, state
  std::atomic<bool> approved{false};
  std::atomic<bool> stop{false};
  std::thread audit([&] {
    auto fake = listener.Accept(kCipherSessionStream);
    if (!fake || !fake->Handshake().approved) return;
    approved = true;
    while (!stop) {
      const auto got = fake->Read(std::chrono::milliseconds(200));
      if (got && got->number == 1700) {
        std::lock_guard<std::mutex> hold(lock);
        receipts.emplace_back(got->record.cGetString(10), got->record.cGetInteger(113));
      }
    }
  });
  StartAll([&](store::ServerSettings& s) {
    s.AuditEnable = true;
    s.AuditIP = listener.address();
    s.AuditName = "Ledger";
    s.AuditRemote = true;
  });
  ASSERT_TRUE(Until([&] { return approved.load(); }));
  const auto states = [&] {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::int32_t> out;
    for (const auto& [uid, state] : receipts) out.push_back(state);
    return out;
  };

  bob.SetOption("CRemoteHost", true);
  // Saved the way the options dialog saves it: only a salted hash reaches the store.
  {
    client::SettingsAccess& settings = bob.client->rt().settings();
    settings.OptOpen();
    settings.options_form()->SetText("ERemoteHost", " Secret ");
    settings.OptClose();
    const std::string stored = settings.GetOptE("ERemoteHost", "Text");
    ASSERT_TRUE(IsPasswordHash(stored)) << stored;
  }
  anna.SetText("ERemoteClient", "wrong");
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  EXPECT_TRUE(Until([&] { return states() == std::vector<std::int32_t>{2, 4}; })) << ::testing::PrintToString(states());
  EXPECT_TRUE(Until([&] { return anna.status() == "Remote, incorrect password."; })) << anna.status();
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& [uid, state] : receipts) EXPECT_EQ(uid, "UID-BOB");
  }
  EXPECT_TRUE(bob.Starts("TavrelRem").empty());
  EXPECT_FALSE(bob.sessions->remote().password_verified());

  anna.SetText("ERemoteClient", "sEcReT");
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  EXPECT_TRUE(Until([&] { return states().size() == 4; })) << ::testing::PrintToString(states());
  EXPECT_EQ(states(), (std::vector<std::int32_t>{2, 4, 2, 3}));
  EXPECT_TRUE(Until([&] { return bob.Started("TavrelRem", 1) && anna.Started("TavrelRem", 1); }));
  EXPECT_TRUE(bob.sessions->remote().password_verified());
  stop = true;
  audit.join();
}

TEST_F(RemoteSessionsE2E, SharingStartsTheChosenHostAndItsViewersAndControlsLockTheHost) {
  StartAll();
  bob.SetOption("CAppShareTimer", true);
  bob.SetText("EAppShareTimer", "2000");
  bob.SetOption("CAppShareCursor", true);
  const std::string id = anna.sharing().cOutAppShareCreate({{"Bob", {"UID-BOB"}}});
  const auto lists_both = [&](RemoteClient& c) {
    auto* w = c.windows->Window(id);
    return w && w->visible() && w->rows().size() == 2;
  };
  ASSERT_TRUE(Until([&] { return lists_both(anna) && lists_both(bob); })) << anna.client->Log() << bob.client->Log();
  EXPECT_TRUE(anna.windows->Window(id)->owner_buttons());
  EXPECT_FALSE(bob.windows->Window(id)->owner_buttons());
  EXPECT_EQ(anna.windows->Window(id)->rows().at("UID-BOB").image, client::kAppShareImageControl);

  anna.sharing().cOutAppShareMakeHost(id, "UID-BOB");
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 1); })) << bob.client->Log();
  ASSERT_TRUE(Until([&] { return bob.Started("TavrelRem", 1); }));
  const auto hosts = bob.Starts("TavrelRem");
  EXPECT_EQ(hosts[0].Switches(), (Args{"/NOCLIENT", "/CLOSE", "/TIMER=2000", "/CURSOR"}));
  ASSERT_EQ(hosts[0].file.size(), 1u);
  const Start viewer = anna.Starts("TavrelRem")[0];
  EXPECT_EQ(viewer.Switches(),
            (Args{"/CLOSE", "/APPSHARE", "/NOLUMIVAR", "/CONNECT=" + bob.address(), "/CAPTION=AppShare: Bob"}));
  EXPECT_TRUE(Private(viewer.FileSwitch()));
  EXPECT_EQ(viewer.file, (std::vector<std::string>{"/PASSWORD=" + hosts[0].file[0].substr(7)}));

  // Controls off and on reach the host's program.
  anna.sharing().cOutAppShareUserControls(id, "UID-BOB", false);
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 101"); }));
  EXPECT_TRUE(Until([&] { return anna.windows->Window(id)->rows().at("UID-BOB").image == client::kAppShareImageNoControl; }));
  anna.sharing().cOutAppShareUserControls(id, "UID-BOB", true);
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 100"); }));

  // The owner leaves; the last member's leave closes the session and its host program.
  anna.windows->Window(id)->CloseWindow();
  ASSERT_TRUE(Until([&] { return !anna.sharing().SearchAppShare(id) && bob.sharing().SearchAppShare(id) &&
                                 bob.sharing().SearchAppShare(id)->Users.size() == 1; }));
  bob.windows->Window(id)->CloseWindow();
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 102"); }));
  EXPECT_TRUE(Until([&] { return !bob.sharing().SearchAppShare(id); }));
}

// A member sees only its own viewer token: another member's would let it connect in that
// member's place (and lock the rightful viewer out of a host that takes each token once).
TEST_F(RemoteSessionsE2E, EachMemberHearsOnlyItsOwnViewerToken) {
  StartAll();
  auto carl = Scripted("UID-CARL", "Carl");
  ASSERT_TRUE(carl);
  const std::string id = anna.sharing().cOutAppShareCreate({{"Bob", {"UID-BOB"}}, {"Carl", {"UID-CARL"}}});
  std::vector<testing::Received> seen;
  const auto collect = [&] {
    while (auto r = carl->Read(std::chrono::milliseconds(5))) seen.push_back(std::move(*r));
  };
  // Carl answers the invitation as a client does: it announces itself on the session channel.
  ASSERT_TRUE(Until([&] {
    collect();
    return std::any_of(seen.begin(), seen.end(), [](const testing::Received& r) { return r.number == 1805; });
  })) << ServerTail();
  TaggedRecord announce = TaggedRecord::WithMessage(client::kMsgAppShareUserSet);
  announce.AddString(9, id).AddString(100, id).AddString(102, "UID-CARL").AddString(103, "Carl");
  announce.AddString(105, "127.0.0.1");
  ASSERT_TRUE(carl->Send(announce));
  const auto knows_all = [&](RemoteClient& c) {
    const client::TAppShare* s = c.sharing().SearchAppShare(id);
    return s && s->Users.size() == 3;
  };
  ASSERT_TRUE(Until([&] { collect(); return knows_all(anna) && knows_all(bob); })) << bob.client->Log();

  anna.sharing().cOutAppShareMakeHost(id, "UID-BOB");
  ASSERT_TRUE(Until([&] { collect(); return anna.Started("TavrelRem", 1); })) << bob.client->Log();
  const std::vector<std::string> host_file = bob.Starts("TavrelRem").at(0).file;
  ASSERT_EQ(host_file.size(), 2u);
  const std::vector<std::string> anna_file = anna.Starts("TavrelRem").at(0).file;
  ASSERT_EQ(anna_file.size(), 1u);
  const std::string anna_token = anna_file[0].substr(std::string("/PASSWORD=").size());
  ASSERT_TRUE(Until([&] {
    collect();
    return std::any_of(seen.begin(), seen.end(), [](const testing::Received& r) { return r.number == 1822; });
  })) << ServerTail();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (testing::Received& r : seen) {
    if (r.number != 1822) continue;
    std::string uid;
    r.record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == client::kTagViewerUID) uid = value;
      if (t == client::kTagViewerToken) pairs.emplace_back(uid, std::string(value));
      return true;
    });
  }
  ASSERT_EQ(pairs.size(), 1u) << "Carl heard another member's token";
  EXPECT_EQ(pairs[0].first, "UID-CARL");
  EXPECT_NE(pairs[0].second, anna_token);
  EXPECT_TRUE(std::find(host_file.begin(), host_file.end(), "/TOKEN=" + pairs[0].second) != host_file.end());
  EXPECT_TRUE(std::find(host_file.begin(), host_file.end(), "/TOKEN=" + anna_token) != host_file.end());
}

// An invited member is asked first when its options say so; the owner never is.
TEST_F(RemoteSessionsE2E, InvitationAsksTheMemberButNeverTheOwner) {
  StartAll();
  for (RemoteClient* c : {&anna, &bob}) c->SetOption("CConfirmAppShare", true);
  anna.windows->proceed_answer = 2;  // the owner would cancel, were it asked
  for (const int answer : {2, 0}) {
    SCOPED_TRACE(answer);
    bob.windows->proceed_answer = answer;
    const std::string id = anna.sharing().cOutAppShareCreate({{"Bob", {"UID-BOB"}}});
    ASSERT_TRUE(Until([&] { return bob.windows->Window(id) != nullptr; })) << bob.client->Log();
    EXPECT_EQ(bob.windows->Window(id)->visible(), answer == 0);
    ASSERT_TRUE(Until([&] { return anna.windows->Window(id) && anna.windows->Window(id)->visible(); }));
    if (answer == 0) {
      EXPECT_TRUE(Until([&] { return anna.windows->Window(id)->rows().size() == 2; }));
    }
  }
}

TEST_F(RemoteSessionsE2E, VoiceConferenceStartsTheServerThenInvitesTheClients) {
  StartAll();
  anna.sharing().cOutVoiceCreate({{"Bob", {"UID-BOB"}}});
  ASSERT_TRUE(Until([&] { return bob.Started("TavrelVC", 1); })) << anna.client->Log() << bob.client->Log();
  // Anna's voice server took its window's title before it wrote its last line.
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelVC", 1); })) << anna.Raw("TavrelVC");
  EXPECT_EQ(anna.Starts("TavrelVC")[0].args, (Args{"/SERVER", "/CONNECT=" + anna.address(), "/IDENTITY=Anna"}));
  EXPECT_EQ(bob.Starts("TavrelVC")[0].args, (Args{"/CONNECT=" + anna.address(), "/IDENTITY=Bob"}));
}

}  // namespace
}  // namespace tavrel::e2e
