// Two whole headless clients in peer mode, each in a network namespace of its own joined by a
// veth pair: a message goes from A to B, B files it and answers the receipt request, and A
// files that answer. Needs the right to make namespaces; skipped without it. No traffic leaves
// the two namespaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>

#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

bool Ip(const QStringList& arguments) {
  QProcess ip;
  ip.start("ip", arguments);
  return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// Two namespaces joined by a veth pair, with addresses on one /24 and a default route over the
// pair (for the limited broadcast). Removed with the object.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string tag = std::to_string(::getpid() % 100000);
    names_ = {"tvpe-" + tag + "-a", "tvpe-" + tag + "-b"};
    const std::string links[2] = {"tpa" + tag, "tpb" + tag};
    const std::string subnet = "10.232." + std::to_string(::getpid() % 250) + ".";
    for (const auto& n : names_) Ip({"netns", "del", QString::fromStdString(n)});
    if (!Ip({"netns", "add", QString::fromStdString(names_[0])})) return;
    made_ = true;
    ok_ = Ip({"netns", "add", QString::fromStdString(names_[1])}) &&
          Ip({"link", "add", QString::fromStdString(links[0]), "type", "veth", "peer", "name",
              QString::fromStdString(links[1])});
    for (int i = 0; ok_ && i < 2; ++i) {
      const QString ns = QString::fromStdString(names_[i]);
      const QString dev = QString::fromStdString(links[i]);
      ok_ = Ip({"link", "set", dev, "netns", ns}) &&
            Ip({"-n", ns, "addr", "add", QString::fromStdString(subnet + std::to_string(i + 1) + "/24"), "brd", "+",
                "dev", dev}) &&
            Ip({"-n", ns, "link", "set", "lo", "up"}) && Ip({"-n", ns, "link", "set", dev, "up"}) &&
            Ip({"-n", ns, "route", "add", "default", "dev", dev});
    }
    for (int i = 0; ok_ && i < 2; ++i) {
      fds_[i] = ::open(("/run/netns/" + names_[i]).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = fds_[i] >= 0;
    }
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = ok_ && home_ >= 0;
  }
  ~NamespacePair() {
    for (int fd : {fds_[0], fds_[1], home_})
      if (fd >= 0) ::close(fd);
    if (made_)
      for (const auto& n : names_) Ip({"netns", "del", QString::fromStdString(n)});
  }
  bool ok() const { return ok_; }
  int fd(int i) const { return fds_[i]; }
  int home() const { return home_; }

 private:
  std::array<std::string, 2> names_;
  std::array<int, 2> fds_{-1, -1};
  int home_ = -1;
  bool made_ = false;
  bool ok_ = false;
};

// The calling thread works in the namespace while the object lives; sockets made meanwhile
// stay in it.
class InNamespace {
 public:
  InNamespace(int target, int home) : home_(home) { entered_ = ::setns(target, CLONE_NEWNET) == 0; }
  ~InNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
  }
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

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
