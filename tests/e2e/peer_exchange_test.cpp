// Two whole headless clients in peer mode, each in a network namespace of its own joined by a
// veth pair: a message goes from A to B, B files it and answers the receipt request, and A
// files that answer. Needs the right to make namespaces; skipped without it. No traffic leaves
// the two namespaces.
#include <gtest/gtest.h>

#include "namespace_pair.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

std::vector<std::string> Subjects(SessionClient& c, int folder) {
  std::vector<std::string> out;
  for (RowId row : c.rt().panes().Rows(folder)) out.push_back(c.rt().panes().Row(row)->subject);
  return out;
}

TEST(PeerExchange, MessageAndReceiptBetweenTwoClientsWithoutServer) {
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
  SessionClient a;
  SessionClient b;
  SessionClient* clients[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    InNamespace inside(pair.fd(i), pair.home());
    ASSERT_TRUE(inside.entered());
    clients[i]->AddLocation("", kLocationPeer);
    clients[i]->Start();
    ASSERT_FALSE(clients[i]->rt().state().run.ServerMode);
    ASSERT_TRUE(clients[i]->rt().state().run.NormalStart);
  }
  // Each client heard the other's first status (B's answers A's advertise a second later).
  ASSERT_TRUE(WaitUntil([&] { return a.rt().status().SearchUser(b.uid()) != nullptr; }, 60000));
  ASSERT_TRUE(WaitUntil([&] { return b.rt().status().SearchUser(a.uid()) != nullptr; }, 60000));

  RecipientList to;
  ObjectsAddObject(to, "Bert", b.uid());
  ASSERT_TRUE(a.rt().SendMessage(to, "Peer hello", "Across the wire", true));
  ASSERT_TRUE(WaitUntil([&] { return Subjects(b, kFolderInbox).size() == 1; }, 60000)) << b.Log();
  EXPECT_EQ(Subjects(b, kFolderInbox), std::vector<std::string>{"Peer hello"});
  ASSERT_TRUE(WaitUntil([&] { return Subjects(a, kFolderInbox).size() == 1; }, 60000)) << a.Log();
  EXPECT_EQ(Subjects(a, kFolderInbox), std::vector<std::string>{"Message Received: (Peer hello)"});
  EXPECT_EQ(Subjects(a, kFolderSent), std::vector<std::string>{"Peer hello"});
  EXPECT_EQ(Subjects(b, kFolderSent), std::vector<std::string>{"Message Received: (Peer hello)"});
  // Nobody else's channel: A's own message was not filed at A.
  RunFor(300);
  EXPECT_EQ(Subjects(a, kFolderInbox).size(), 1u);
}

}  // namespace
}  // namespace tavrel::client::testing
