// Remote administration without a server: two headless clients, each in a network namespace of
// its own. A task search's answer goes back to the address the search came from, whatever
// address the search names, and a command is asked about even when the user's own option says
// not to ask (only the administrator's block waives the question without a server). Needs the
// right to make namespaces; skipped without it.
#include <gtest/gtest.h>

#include "client/collab/remote_admin.h"
#include "client/core/form_storage.h"
#include "namespace_pair.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

class ListedWindows final : public DesktopWindows {
 public:
  std::vector<DesktopWindow> List() override { return {{1, "Peer Task", 0}}; }
  bool Close(std::uint64_t) override { return false; }
};

class NoPower final : public PowerControl {
 public:
  bool Exit(PowerAction, bool) override { return false; }
};

class Answers final : public TaskAnswerSink {
 public:
  std::string QueryID() const override { return query; }
  void AddTaskAnswer(const std::string& responder, const std::string& uid,
                     const std::vector<std::string>& names) override {
    for (const std::string& name : names) got.push_back(responder + "|" + uid + "|" + name);
  }
  std::string query;
  std::vector<std::string> got;
};

struct PeerAdminClient {
  explicit PeerAdminClient(const std::string& uid) {
    client = std::make_unique<SessionClient>(uid, [this](RuntimeOptions& options) {
      options.front_collaboration = [this](ClientRuntime& rt,
                                           CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<RemoteAdmin>(
            rt, below, RemoteAdminSystem{starter.get(), &power, &windows, processes.get()});
        admin = made.get();
        return made;
      };
    });
  }
  ClientRuntime& rt() { return client->rt(); }
  std::unique_ptr<ProgramStarter> starter = MakeDesktopStarter();
  std::unique_ptr<Processes> processes = MakeProcProcesses();
  NoPower power;
  ListedWindows windows;
  RemoteAdmin* admin = nullptr;
  std::unique_ptr<SessionClient> client;
};

TEST(RemoteAdminPeer, AnswersGoToTheSourceAndEveryCommandIsAsked) {
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  PeerAdminClient a("UID-ANNA");
  PeerAdminClient b("UID-BOB");
  PeerAdminClient* clients[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    InNamespace inside(pair.fd(i), pair.home());
    ASSERT_TRUE(inside.entered());
    // Bob's own option says not to ask before running.
    if (i == 1) clients[i]->rt().store().WriteBool(FormKey("FOptions"), "CConfirmRun.Checked", false);
    clients[i]->client->AddLocation("", kLocationPeer);
    clients[i]->client->Start();
    ASSERT_FALSE(clients[i]->rt().state().run.ServerMode);
  }
  a.rt().state().run.OwnIdentity = "Anna";

  // A search that names an address nobody has.
  Answers answers;
  answers.query = CreateUniqueID();
  a.admin->AddSink(&answers);
  const std::string channel = CreateUniqueID();
  auto& channels = a.rt().links().channels();
  channels.cOutJoin(channel, {{"Bob", {"UID-BOB"}}});
  channels.cOutJoinSelf(channel);
  TaggedRecord search = TaggedRecord::WithMessage(104);
  search.AddString(9, channel).AddString(10, "UID-ANNA").AddString(106, answers.query).AddString(101, "*");
  search.AddBoolean(108, false).AddString(109, "192.0.2.1");
  a.rt().links().cOutStream(search, "", a.rt().links().link().session_cipher_code);
  channels.cOutLeaveAll(channel);
  ASSERT_TRUE(WaitUntil([&] { return !answers.got.empty(); }, 30000)) << a.client->Log() << b.client->Log();
  ASSERT_EQ(answers.got.size(), 1U);
  EXPECT_TRUE(answers.got[0].ends_with("|UID-BOB|Peer Task")) << answers.got[0];
  a.admin->RemoveSink(&answers);

  // Without a server Bob is asked all the same (and refuses).
  EXPECT_FALSE(b.rt().settings().GetOptB("CConfirmRun", "Checked"));
  b.rt().windows().script().confirm.emplace_back(ConfirmAnswer::kNo, true);
  a.admin->SendRun({{"Bob", {"UID-BOB"}}}, "/bin/true", false);
  const auto asked = [&] {
    for (const std::string& call : b.rt().windows().calls())
      if (call.starts_with("TFConfirm.Execute \"Okay to run \"/bin/true\"")) return call.ends_with("(no box)");
    return false;
  };
  EXPECT_TRUE(WaitUntil(asked, 30000)) << b.client->Log();
}

}  // namespace
}  // namespace tavrel::client::testing
