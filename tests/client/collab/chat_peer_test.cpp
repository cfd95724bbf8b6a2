// Chat rooms in peer mode: two headless clients, each in a network namespace of its own, open a
// room, exchange a line and live typing, and the room goes away at both when both windows
// close. Needs the right to make namespaces; skipped without it.
#include <gtest/gtest.h>

#include "client/collab/chat_rooms.h"
#include "client/collab/headless_chat_window.h"
#include "namespace_pair.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

// A session client with chat rooms and headless windows wired in front of its collaboration
// services.
struct PeerChatClient {
  explicit PeerChatClient(const std::string& uid) {
    client = std::make_unique<SessionClient>(uid, [this](RuntimeOptions& options) {
      options.front_collaboration = [this](ClientRuntime& rt,
                                           CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<ChatRooms>(rt, below);
        rooms = made.get();
        windows = std::make_unique<HeadlessChatWindows>(*rooms);
        rooms->set_window_factory(windows.get());
        return made;
      };
    });
  }
  HeadlessChatWindow* Window(const std::string& cid) { return windows->Window(cid); }
  // Zero while no window exists, so a wait on row counts simply keeps polling until the room is
  // open.
  std::size_t Rows(const std::string& cid) { return Window(cid) ? Window(cid)->rows().size() : 0; }
  std::unique_ptr<HeadlessChatWindows> windows;
  ChatRooms* rooms = nullptr;
  std::unique_ptr<SessionClient> client;
};

TEST(ChatPeer, ARoomBetweenTwoPeersWithoutServer) {
  NamespacePair pair;
  // Each client is started while inside its own namespace, so two peers can talk over a real
  // network without a server.
  if (!pair.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  PeerChatClient a("UID-ANNA");
  PeerChatClient b("UID-BOB");
  PeerChatClient* clients[2] = {&a, &b};
  const char* names[2] = {"Anna", "Bob"};
  for (int i = 0; i < 2; ++i) {
    InNamespace inside(pair.fd(i), pair.home());
    ASSERT_TRUE(inside.entered());
    // A peer location, checked right after start to have left server mode.
    clients[i]->client->AddLocation("", kLocationPeer);
    clients[i]->client->Start();
    ASSERT_FALSE(clients[i]->client->rt().state().run.ServerMode);
    clients[i]->client->rt().state().run.OwnIdentity = names[i];
  }
  // Anna opens the room inviting Bob; both windows must list both members before anything is sent.
  const std::string cid = a.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "General Discussion");
  ASSERT_TRUE(WaitUntil([&] { return a.Rows(cid) == 2 && b.Rows(cid) == 2; }, 60000))
      << a.client->Log() << b.client->Log();
  a.rooms->cOutChatKeys(cid, "over the wire");
  ASSERT_TRUE(WaitUntil([&] { return !b.Window(cid)->chat_lines().empty(); }, 30000));
  EXPECT_EQ(b.Window(cid)->chat_lines()[0], "<Anna> over the wire");
  // "a" with Clear, then "b" appended, must reach Bob as "ab".
  a.rooms->cOutChatKey(cid, true, "a");
  a.rooms->cOutChatKey(cid, false, "b");
  ASSERT_TRUE(WaitUntil([&] { return b.Window(cid)->rows().at("UID-ANNA").typing == "ab"; }, 30000));
  // Peers count the members themselves.
  EXPECT_TRUE(WaitUntil([&] { return b.rooms->SearchChat(cid)->UserCount == 2; }, 30000));

  // Closing Bob's window makes him forget the room, and Anna's window drops to her own row.
  b.Window(cid)->CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return b.rooms->SearchChat(cid) == nullptr && a.Rows(cid) == 1; }, 30000))
      << b.client->Log();
  // Anna, the last member, closes too, and her room is gone as well.
  a.Window(cid)->CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return a.rooms->SearchChat(cid) == nullptr; }, 30000)) << a.client->Log();
}

}  // namespace
}  // namespace tavrel::client::testing
