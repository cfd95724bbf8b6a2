// The client link's opening against the in-process server: the handshake under every cipher
// code, the key check of Identify, the global security code, account logons, the security
// acknowledgement, the account requests and the password change.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/sqlite/sqlite_database.h"
#include "server/base/system_utils.h"
#include "server/store/table_rows.h"
#include "tests/server_road/road_fixture.h"

namespace tavrel::server::road_test {
namespace {

using testing::WireStep;
namespace lt = logon_msg::tag;

constexpr char kAddress[] = "127.0.0.1";

class LogonTest : public RoadServer {
 protected:
  struct SessionView {
    bool Authenticated = false, SecurityAck = false, ApiClient = false, AccountLogon = false;
    std::string UID, ClientVersion;
    int StatusMode = 0;
  };
  SessionView SessionCopy(const std::string& id) {
    auto lock = ctx_.sessions().Lock();
    SessionView copy;
    if (const TSession* s = ctx_.sessions().cSearchSession(id)) {
      copy = {s->Authenticated, s->SecurityAck, s->ApiClient, s->AccountLogon, s->UID, s->ClientVersion, s->StatusMode};
    }
    return copy;
  }
  std::string OnlySession() {
    std::string id;
    EXPECT_TRUE(WaitFor([&] {
      const auto ids = ctx_.sessions().cGetSessionsByType(kSessionClient);
      if (ids.size() != 1) return false;
      id = ids.front();
      return true;
    }));
    return id;
  }
};

TEST_F(LogonTest, FixedKeyHandshakeRunsInOrderAndApprovesWithTheServersSettings) {
  Set([](store::ServerSettings& s) {
    s.MessageSize = true;
    s.MessageSizeBytes = 123456;
    s.SMTPEnable = true;
  });
  const std::string uid = NewId();
  ClientOptions options;
  options.status_mode = 0;
  options.client_version = "3.0.3.470";
  auto client = LogOn(uid, "", "", "", options);
  ASSERT_TRUE(client && client->approved());

  std::vector<WireStep> steps = client->transcript();
  std::erase_if(steps, [](const WireStep& s) { return s.number == cm::kSessionAck; });
  const std::vector<WireStep> expected{{'S', 200, 24}, {'C', 208, 24}, {'S', 203, 24}, {'C', 203, 24},
                                       {'S', 207, 24}, {'C', 207, 24}, {'S', 205, 24}};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(client->cipher_code(), 106);
  EXPECT_TRUE(client->session_key().empty());
  EXPECT_EQ(client->uid(), uid);

  const TaggedRecord& approved = client->approved()->record;
  EXPECT_EQ(approved.cGetString(lt::kApprovedEmpty), "");
  EXPECT_TRUE(approved.cGetBoolean(lt::kMessageSize));
  EXPECT_EQ(approved.cGetInteger(lt::kMessageSizeBytes), 123456);
  EXPECT_EQ(approved.cGetString(lt::kServerVersion), cGetVersion());
  EXPECT_TRUE(approved.cGetBoolean(lt::kSMTPEnable));

  const SessionView session = SessionCopy(OnlySession());
  EXPECT_TRUE(session.Authenticated);
  EXPECT_TRUE(session.SecurityAck);
  EXPECT_EQ(session.UID, uid);
  EXPECT_EQ(session.StatusMode, 2) << "0 is taken as 2";
  EXPECT_EQ(session.ClientVersion, "3.0.3.470");
  EXPECT_FALSE(session.ApiClient);
}

struct CipherCase {
  std::int32_t code;
  std::size_t key_size;
  friend std::ostream& operator<<(std::ostream& out, const CipherCase& c) { return out << "cipher " << c.code; }
};

class SessionCipherTest : public LogonTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(SessionCipherTest, KeyIsSignedSessionKeyComesUnderRsaAndLaterRecordsUseTheSessionCipher) {
  const CipherCase c = GetParam();
  SetEncrypt(c.code);
  const std::string uid = NewId();
  AddUser(uid, "Cipher User");
  auto client = LogOn(uid);
  ASSERT_TRUE(client && client->approved());

  EXPECT_TRUE(client->server_key_verified());
  std::vector<WireStep> steps = client->transcript();
  std::erase_if(steps, [](const WireStep& s) { return s.number == cm::kSessionAck; });
  const std::int32_t session_marker = c.code - 101 + 19;
  const std::vector<WireStep> expected{{'S', 200, 24}, {'C', 208, 24}, {'S', 203, 24}, {'C', 203, 19},
                                       {'S', 207, 19}, {'C', 207, 24}, {'S', 205, session_marker}};
  EXPECT_EQ(steps, expected);

  const ServerKeys keys = ctx_.codec().Keys();
  ASSERT_EQ(client->session_key().size(), c.key_size);
  const Bytes expected_key = c.code == 102   ? Bytes(keys.des.begin(), keys.des.end())
                             : c.code == 103 ? Bytes(keys.des3.begin(), keys.des3.end())
                             : c.code == 104 ? Bytes(keys.aes.begin(), keys.aes.end())
                                             : keys.stream_key;
  EXPECT_EQ(client->session_key(), expected_key);

  // A status under the session cipher is taken, and its fan-out comes back under it too.
  ASSERT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", "Cipher User")));
  const auto status = client->ReadUntil(cm::kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->marker, session_marker);
  EXPECT_EQ(status->record.cGetString(status_tag::kUID), uid);
}

INSTANTIATE_TEST_SUITE_P(Codes, SessionCipherTest,
                         ::testing::Values(CipherCase{102, 8}, CipherCase{103, 16}, CipherCase{104, 16},
                                           CipherCase{105, 64}),
                         [](const auto& info) { return std::to_string(info.param.code); });

TEST_F(LogonTest, GreetingWithoutUsableKeyIsHeldBackUntilTheClientAsksAgain) {
  SetEncrypt(104);
  SetKeys(nullptr);
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitForLog("Security: The server's digital certificate is invalid or corrupted"));
  EXPECT_FALSE(client->Read(300ms)) << "no UserConnect without a signed key";

  SetKeys(server_key_);
  ASSERT_TRUE(client->Send(TaggedRecord::WithMessage(cm::kConnectRequest), 106));
  EXPECT_TRUE(client->ReadConnect());
  EXPECT_TRUE(client->server_key_verified());
  EXPECT_EQ(client->cipher_code(), 104);
}

struct IdentifyCase {
  const char* name;
  const char* log_line;  // empty: refused without a line
  std::function<void(TaggedRecord&, const RsaKey&)> build;
  friend std::ostream& operator<<(std::ostream& out, const IdentifyCase& c) { return out << c.name; }
};

class IdentifyRefusalTest : public LogonTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyRefusalTest, BadKeyGetsUserDisconnectAndTheLinkCloses) {
  SetEncrypt(104);
  auto client = Connect();
  ASSERT_TRUE(client && client->ReadConnect());
  RsaKey own;
  ASSERT_TRUE(own.Generate());
  TaggedRecord identify = TaggedRecord::WithMessage(cm::kIdentify);
  GetParam().build(identify, own);
  ASSERT_TRUE(client->Send(identify, 106));

  const auto disconnect = client->ReadUntil(cm::kUserDisconnect);
  ASSERT_TRUE(disconnect);
  EXPECT_FALSE(disconnect->record.cGetBoolean(lt::kKeepLocation));
  EXPECT_TRUE(client->WaitClosed()) << "a refused key closes the link";
  const std::string line = GetParam().log_line;
  if (!line.empty()) {
    EXPECT_EQ(LogCount(line + kAddress), 1);
  } else {
    EXPECT_FALSE(LoggedStartingWith("Security: An invalid RSA"));
  }
  EXPECT_TRUE(WaitFor([&] { return ctx_.sessions().cGetSessionsByType(kSessionClient).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, IdentifyRefusalTest,
    ::testing::Values(
        IdentifyCase{"KeyThatDoesNotLoad", "Security: An invalid RSA public key was received from ",
                     [](TaggedRecord& r, const RsaKey&) {
                       r.AddStream(lt::kPublicKey, "not a key").AddStream(lt::kKeySignature, "x");
                     }},
        IdentifyCase{"SignatureOfOtherBytes", "",
                     [](TaggedRecord& r, const RsaKey& key) {
                       r.AddStream(lt::kPublicKey, key.PublicKeyBytes())
                           .AddStream(lt::kKeySignature, *key.Sign("other bytes"));
                     }},
        IdentifyCase{"SignatureMissing", "Security: An invalid RSA public key signature was received from ",
                     [](TaggedRecord& r, const RsaKey& key) { r.AddStream(lt::kPublicKey, key.PublicKeyBytes()); }},
        IdentifyCase{"SignatureCut", "Security: An invalid RSA public key signature was received from ",
                     [](TaggedRecord& r, const RsaKey& key) {
                       const Bytes signature = *key.Sign(key.PublicKeyBytes());
                       r.AddStream(lt::kPublicKey, key.PublicKeyBytes())
                           .AddStream(lt::kKeySignature, signature.substr(1));
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogonTest, GlobalSecurityCode) {
  // No code set: any code, or none, passes.
  EXPECT_TRUE(LogOn(NewId(), "", "", "")->approved());
  EXPECT_TRUE(LogOn(NewId(), "", "", "whatever")->approved());

  Set([](store::ServerSettings& s) { s.GlobalCode = "Sesame"; });
  EXPECT_TRUE(LogOn(NewId(), "", "", "Sesame")->approved());

  for (const std::string wrong : {"sesame", ""}) {
    auto refused = LogOn(NewId(), "", "", wrong, {}, LogonOutcome::kDisconnected);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->last_msg(), kAccessDeniedText) << "the case of the code counts";
    EXPECT_EQ(refused->last_keep_location(), false);
    EXPECT_TRUE(refused->WaitClosed()) << "the link closes once UserDisconnect has left";
  }
  EXPECT_EQ(LogCount(std::string("Security: An invalid global security code was received from ") + kAddress), 2);
  EXPECT_EQ(LogCount(std::string("Security: ") + kAddress + " access denied."), 2);
}

TEST_F(LogonTest, AccountLogons) {
  const std::string ann = NewId(), bob = NewId(), cat = NewId();
  AddUser(ann, "Ann", "ann", "ann-pass");
  AddUser(bob, "Bob", "bob", "bob-pass");
  AddUser(cat, "Cat", "cat", "");  // no password: never logs on by account

  // Accounts off: whatever the credentials say, the client's own UID.
  auto free_client = LogOn(ann, "bob", "wrong");
  ASSERT_TRUE(free_client && free_client->approved());
  EXPECT_EQ(free_client->uid(), ann);
  free_client->Close();
  // The server drops the closed link's session on that link's thread.
  ASSERT_TRUE(WaitFor([&] { return SessionByUID(ann).empty(); }));

  Set([](store::ServerSettings& s) { s.UserAccounts = true; });
  // The account and password name another user: the session becomes that user.
  auto as_bob = LogOn(ann, "bob", "bob-pass");
  ASSERT_TRUE(as_bob && as_bob->approved());
  EXPECT_EQ(as_bob->uid(), bob);
  EXPECT_EQ(SessionCopy(SessionByUID(bob)).UID, bob);
  EXPECT_TRUE(SessionByUID(ann).empty()) << "no session speaks for Ann";

  // Nothing given: only a new request, without a line.
  LogOn(ann, "", "", "", {}, LogonOutcome::kLogonFailed);
  EXPECT_FALSE(LoggedStartingWith("Security: A user attempted"));
  EXPECT_FALSE(LoggedStartingWith("Security: 127.0.0.1 access denied, invalid logon."));

  LogOn(ann, "ann", "", "", {}, LogonOutcome::kLogonFailed);
  EXPECT_EQ(LogCount(std::string("Security: A user attempted to logon without an account from ") + kAddress), 1);
  EXPECT_EQ(LogCount(std::string("Security: ") + kAddress + " access denied, invalid logon."), 1);

  LogOn(cat, "cat", "anything", "", {}, LogonOutcome::kLogonFailed);
  EXPECT_EQ(LogCount(std::string("Security: A user attempted to logon with an invalid account cat from ") + kAddress),
            1);

  // A wrong password closes the link: the right one needs a new link.
  auto wrong = LogOn(ann, "ann", "bob-pass", "", {}, LogonOutcome::kLogonFailed);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->WaitClosed()) << "a refused logon leaves its link open for the next guess";
  auto retry = LogOn(ann, "ann", "ann-pass");
  ASSERT_TRUE(retry && retry->approved());
  EXPECT_EQ(retry->uid(), ann);
}

TEST_F(LogonTest, IdentifyCanAskForAnAccountLogon) {
  AddUser(NewId(), "Dan", "dan", "dan-pass");
  ClientOptions options;
  options.account_logon = true;
  auto client = Connect(options);
  ASSERT_TRUE(client && client->ReadConnect() && client->SendIdentify());
  const auto request = client->ReadUntil(cm::kUserLogon);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->record.cGetBoolean(lt::kAccountRequired));
  EXPECT_FALSE(request->record.cGetBoolean(lt::kLogonFailed));
  ASSERT_TRUE(client->SendLogon(NewId(), "dan", "wrong", ""));
  EXPECT_EQ(client->ReadSecurity(), LogonOutcome::kLogonFailed);
}

TEST_F(LogonTest, SecurityAcknowledgedBeforeTheLogonApprovesNothing) {
  const std::string uid = NewId();
  auto client = Connect();
  ASSERT_TRUE(client && client->ReadConnect() && client->SendIdentify() && client->ReadLogonRequest());
  ASSERT_TRUE(client->SendSecurityAck());
  ASSERT_TRUE(client->Send(BuildStatus(testing::MakeStatus(uid, 1, "Available", "Early")), 106));
  EXPECT_TRUE(client->Drain(300ms).empty()) << "no Approved, no status";
  const SessionView early = SessionCopy(OnlySession());
  EXPECT_FALSE(early.Authenticated);
  EXPECT_FALSE(early.SecurityAck);
  {
    auto lock = directory_.LockUsers();
    EXPECT_EQ(directory_.cSearchUser(uid), nullptr);
  }

  // The proper road still works, with one Approved.
  ASSERT_TRUE(client->SendLogon(uid, "", "", ""));
  EXPECT_EQ(client->ReadSecurity(), LogonOutcome::kApproved);
  ASSERT_TRUE(client->SendSecurityAck());
  EXPECT_EQ(client->ReadApproved(), LogonOutcome::kApproved);
  for (const auto& r : client->Drain(200ms)) EXPECT_NE(r.number, cm::kApproved);
}

TEST_F(LogonTest, UserCountAndSelfRegistrationBeforeAnyLogon) {
  AddUser(NewId(), "One");
  AddUser(NewId(), "Two");
  {
    auto lock = directory_.LockUsers();
    directory_.cAddUser(NewId()).Type = kUserTypeIncomingPipe;
  }
  auto client = Connect();
  ASSERT_TRUE(client && client->ReadConnect());
  ASSERT_TRUE(client->Send(TaggedRecord::WithMessage(cm::kUserQuery), 106));
  auto count = client->ReadUntil(cm::kUserQuery);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->marker, 24);
  EXPECT_EQ(count->record.cGetInteger(lt::kCount), 2) << "users of this server only";

  const auto registration = [&](const std::string& account) {
    TaggedRecord r = TaggedRecord::WithMessage(cm::kUserRegister);
    r.AddString(lt::kAccount, account).AddString(lt::kPassword, cEncryptString("pw"));
    EXPECT_TRUE(client->Send(r, 106));
    auto answer = client->ReadUntil(cm::kUserRegister);
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer ? answer->record.cGetString(lt::kAccount) : "", account);
    return answer && answer->record.cGetBoolean(lt::kRegistered);
  };
  const auto users_with = [&](const std::string& account) {
    std::vector<TUser> found;
    auto lock = directory_.LockUsers();
    for (const auto& uid : directory_.cGetUsersAll()) {
      const TUser* u = directory_.cSearchUser(uid);
      if (u->Account == account) found.push_back(*u);
    }
    return found;
  };

  Set([](store::ServerSettings& s) { s.UserRegistrations = false; });
  EXPECT_FALSE(registration("eve"));
  EXPECT_EQ(LogCount("eve new account registration not allowed, disabled in console."), 1);
  EXPECT_TRUE(users_with("eve").empty());

  const std::string rid = NewId();
  {
    auto lock = directory_.LockProfiles();
    directory_.cAddProfile(rid);
  }
  Set([&](store::ServerSettings& s) {
    s.UserRegistrations = true;
    s.UsersProfile = true;
    s.UsersRID = rid;
  });
  EXPECT_TRUE(registration("fay"));
  // A name an account has is nobody else's, nor one a reader cannot tell from it.
  EXPECT_FALSE(registration("fay")) << "a name was registered twice";
  EXPECT_EQ(LogCount("fay new account registration refused, an account of that name exists."), 1);
  EXPECT_FALSE(registration("Fay")) << "a lookalike was registered";
  EXPECT_EQ(LogCount("Fay new account registration refused, it looks like the account fay."), 1);
  const auto fays = users_with("fay");
  ASSERT_EQ(fays.size(), 1u);
  EXPECT_EQ(LogCount("fay new account registered."), 1);
  const TUser& fay = fays.front();
  EXPECT_TRUE(IsStrictUniqueID(fay.UID));
  EXPECT_EQ(fay.Password, cEncryptString("pw"));
  EXPECT_EQ(fay.Type, kUserTypeLocal);
  EXPECT_EQ(fay.STI, kStatusOffline);
  EXPECT_EQ(fay.RID, rid);
  EXPECT_TRUE(fay.Dirty);

  // The row is written at once, with the account.
  auto use = tables_.Use(store::TableId::kUser);
  ASSERT_TRUE(use);
  sqlite::Error error;
  std::string account, row_rid;
  std::int64_t type = 0;
  ASSERT_TRUE(store::ReadRows(
      *use, store::kUserLayout,
      [&](const store::RowView& row) {
        account = row.Text("Account");
        row_rid = row.Text("RID");
        type = row.Int("Type");
        return false;
      },
      error, fay.UID));
  EXPECT_EQ(account, "fay");
  EXPECT_EQ(row_rid, rid);
  EXPECT_EQ(type, 1);
}

TEST_F(LogonTest, FlaggedUserIsAskedForANewPasswordAfterApproval) {
  Set([](store::ServerSettings& s) { s.UserAccounts = true; });
  const std::string gil = NewId();
  AddUser(gil, "Gil", "gil", "old-pass", true);

  auto client = LogOn(gil, "gil", "old-pass");
  ASSERT_TRUE(client && client->approved());
  // The timer finds the user's session through the status the client sends after approval.
  ASSERT_TRUE(client->SendStatus(testing::MakeStatus(gil, 1, "Available", "Gil")));
  ASSERT_TRUE(WaitFor([&] { return !SessionOf(gil).empty(); }));
  ProcessChangePassword();
  const auto ask = client->ReadUntil(cm::kPasswordChange);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->marker, 24);

  // An empty answer changes nothing.
  ASSERT_TRUE(client->Send(TaggedRecord::WithMessage(cm::kPasswordChange).AddString(lt::kPassword, "")));
  TaggedRecord answer = TaggedRecord::WithMessage(cm::kPasswordChange);
  answer.AddString(lt::kPassword, cEncryptString("new-pass"));
  ASSERT_TRUE(client->Send(answer));
  ASSERT_TRUE(WaitForLog("Gil has changed password."));
  {
    auto lock = directory_.LockUsers();
    const TUser* user = directory_.cSearchUser(gil);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->Password, cEncryptString("new-pass"));
    EXPECT_FALSE(user->ChangePassword);
    EXPECT_FALSE(user->Dirty) << "the new password waits for the next save";
  }
  {
    // In the table before the change is logged.
    auto use = tables_.Use(store::TableId::kUser);
    ASSERT_TRUE(use);
    sqlite::Error error;
    std::string stored;
    bool flagged = true;
    ASSERT_TRUE(store::ReadRows(
        *use, store::kUserLayout,
        [&](const store::RowView& row) {
          stored = row.Text("Password");
          flagged = row.Bool("ChangePassword");
          return false;
        },
        error, gil));
    EXPECT_EQ(stored, cEncryptString("new-pass"));
    EXPECT_FALSE(flagged);
  }
  client->Close();
  LogOn(gil, "gil", "old-pass", "", {}, LogonOutcome::kLogonFailed);
  auto again = LogOn(gil, "gil", "new-pass");
  ASSERT_TRUE(again && again->approved());
  ProcessChangePassword();
  EXPECT_FALSE(again->ReadUntil(cm::kPasswordChange, 300ms)) << "the flag is cleared";
}

// A user's earlier session whose link has gone while its end steps (the user set offline) still
// run on another thread: a new logon of the user is answered only once they are over, so that
// they cannot set the user offline after the new session came online.
TEST_F(LogonTest, ANewLogonWaitsForTheEndOfAnEarlierSessionWhoseLinkHasGone) {
  const std::string hal = NewId();
  AddUser(hal, "Hal");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const auto link = std::make_shared<Connection>(std::uint64_t{1} << 40, fds[0], "127.0.0.8", 4000);
  const std::string earlier = NewId();
  {
    auto lock = ctx_.sessions().Lock();
    TSession* session = ctx_.sessions().cAddSession(earlier);
    ASSERT_NE(session, nullptr);
    ctx_.sessions().SetKind(*session, kSessionClient);
    ctx_.sessions().SetClientUID(*session, hal);
    session->ServerThread = link;
    session->Authenticated = true;
  }
  link->Disconnect();
  ::close(fds[1]);
  // Its end is over half a second from now.
  std::jthread ending([&] {
    std::this_thread::sleep_for(500ms);
    auto lock = ctx_.sessions().Lock();
    ctx_.sessions().cDeleteSession(earlier);
  });
  const auto started = std::chrono::steady_clock::now();
  auto client = LogOn(hal);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 400ms) << "the new session was answered before the earlier one's end was over";
  EXPECT_LT(took, 3s);
}

// The logon gate at a short pace: every failure of an account from an address makes the next
// check of it there wait, 300 ms, then 600 ms, then 1.2 s.
class PacedLogonTest : public RoadServer {
 protected:
  PacedLogonTest()
      : RoadServer({.disconnect_flush_limit = 5000ms}, {}, {.shortest = 300ms, .longest = 10s, .free_failures = 0}) {}

  // A link that has sent its logon.
  std::unique_ptr<testing::TestClient> Sent(const std::string& uid, const std::string& password) {
    auto link = Connect();
    if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
        !link->SendLogon(uid, "ivy", password, "")) {
      return nullptr;
    }
    return link;
  }
};

// Guesses from the owner's own address are checked one after another, each answered when it is
// checked; the owner's right password from there waits its turn behind them, as any check does:
// it is never checked before its turn.
TEST_F(PacedLogonTest, EachCheckWaitsForTheFailuresBeforeIt) {
  Set([](store::ServerSettings& s) { s.UserAccounts = true; });
  const std::string ivy = NewId();
  AddUser(ivy, "Ivy", "ivy", "ivy-pass");
  ASSERT_TRUE(LogOn(ivy, "ivy", "ivy-pass"));
  // The device becomes known once its Approved went out, a moment after the client reads it.
  ASSERT_TRUE(WaitFor([&] { return gate_.Known("account ivy", LogonDevice(ivy)); }));

  std::vector<std::unique_ptr<testing::TestClient>> guesses;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    guesses.push_back(Sent(ivy, "guess-" + std::to_string(i)));
    ASSERT_TRUE(guesses.back());
  }
  EXPECT_EQ(guesses.front()->ReadSecurity(), LogonOutcome::kLogonFailed);
  // The links are read apart: the owner comes only once the other guesses reached the gate.
  ASSERT_TRUE(WaitFor([&] {
    return gate_.Waiting() + LogCount("Security: 127.0.0.1 access denied, invalid logon.") >= guesses.size();
  }));
  // Checked at 0, 300 and 900 ms; the owner's turn is at about 2.1 s.
  auto owner = Sent(ivy, "ivy-pass");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ReadSecurity(), LogonOutcome::kApproved);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000ms) << "the right password was checked before its turn";
  for (std::size_t i = 1; i < guesses.size(); ++i) {
    EXPECT_EQ(guesses[i]->ReadSecurity(), LogonOutcome::kLogonFailed);
    EXPECT_TRUE(guesses[i]->WaitClosed());
  }
  EXPECT_EQ(LogCount("Security: 127.0.0.1 access denied, invalid logon."), 3);
}

// A logon that waits for its turn and is given up costs nothing: the next is checked at the time
// the given-up one would have been, not later, and nothing of it was checked.
TEST_F(PacedLogonTest, ALogonGivenUpWhileItWaitsIsNeverChecked) {
  Set([](store::ServerSettings& s) { s.UserAccounts = true; });
  const std::string ivy = NewId();
  AddUser(ivy, "Ivy", "ivy", "ivy-pass");
  auto first = Sent(ivy, "guess");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ReadSecurity(), LogonOutcome::kLogonFailed);
  auto given_up = Sent(ivy, "ivy-pass");
  ASSERT_TRUE(given_up);
  given_up->Close();
  const auto sent = std::chrono::steady_clock::now();
  auto next = Sent(ivy, "another-guess");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ReadSecurity(), LogonOutcome::kLogonFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(LogCount("Security: 127.0.0.1 access denied, invalid logon."), 2);
  EXPECT_FALSE(gate_.Known("account ivy", LogonDevice(ivy))) << "the given-up logon was checked";
}

class SendAndQuitTest : public RoadServer {
 protected:
  SendAndQuitTest()
      : RoadServer({.disconnect_flush_limit = 5000ms, .send_and_quit_limit = 400ms},
                   {.idle_check = 50ms}) {}
};

// A send-and-quit (ApiClient) session that sends no message is ended once its time is up;
// another session is not.
TEST_F(SendAndQuitTest, ASendAndQuitSessionWithoutItsMessageIsEndedInTime) {
  const std::string uid = NewId();
  ClientOptions api;
  api.api_client = true;
  auto quiet = LogOn(uid, "", "", "", api);
  auto other = LogOn(NewId());
  ASSERT_TRUE(quiet && quiet->approved() && other && other->approved());
  EXPECT_TRUE(quiet->WaitClosed(20s));
  EXPECT_TRUE(WaitForLog("Security: The send-and-quit session of " + uid + " from 127.0.0.1 sent no message in time "
                         "and was ended."));
  EXPECT_FALSE(other->WaitClosed(300ms)) << "an ordinary session was ended";
}

// A send-and-quit session's time counts from the last byte it sent: a record that takes longer
// than that to arrive over a slow link is not cut off; a session that falls silent still ends.
TEST_F(SendAndQuitTest, ASlowRecordIsNotCutOffAndSilenceStillEnds) {
  ClientOptions api;
  api.api_client = true;
  const std::string uid = NewId();
  auto slow = LogOn(uid, "", "", "", api);
  ASSERT_TRUE(slow && slow->approved());
  TaggedRecord record = TaggedRecord::WithMessage(9999);
  record.AddStream(100, Bytes(4000, 'b'));
  const Bytes lines = testing::TestPeer::Frame(slow->peer().Envelope(record, slow->cipher_code())).Joined();
  // Ten pieces, 150 ms apart: more than three times the session's silent time in all.
  const std::size_t piece = lines.size() / 10 + 1;
  const std::string ended =
      "Security: The send-and-quit session of " + uid + " from 127.0.0.1 sent no message in time and was ended.";
  for (std::size_t at = 0; at < lines.size(); at += piece) {
    ASSERT_TRUE(slow->peer().SendRaw(ByteView(lines).substr(at, std::min(piece, lines.size() - at))));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(LogCount(ended), 0) << "the session was ended while its record arrived";
  EXPECT_TRUE(slow->WaitClosed(20s));
  EXPECT_TRUE(WaitForLog(ended));
}

}  // namespace
}  // namespace tavrel::server::road_test
