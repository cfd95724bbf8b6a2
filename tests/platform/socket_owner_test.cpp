// The owner of a loopback datagram's socket, from the kernel's socket tables (IPv4 and IPv6),
// and of the far end of a link from this machine, from the kernel's socket diagnostics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/socket_owner.h"
#include "temp_dir.h"

namespace tavrel::platform {
namespace {

constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(SocketOwner, LoopbackAndAnyAddressSocketsInBothTables) {
  testing::TempDir dir;
  const std::string table = dir.File("udp");
  std::ofstream(table) << kHeading
                       << "   1: 0100007F:9C40 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 0 1\n"
                       << "   2: 0A000001:9C41 00000000:0000 07 00000000:00000000 00:00000000 00000000  1001 0 2\n";
  std::ofstream(table + "6")
      << kHeading
      << "   1: 00000000000000000000000000000000:9C42 00000000000000000000000000000000:0000 07 00000000:00000000 "
         "00:00000000 00000000   104 0 3\n"
      << "   2: 0000000000000000FFFF00000100007F:9C43 00000000000000000000000000000000:0000 07 00000000:00000000 "
         "00:00000000 00000000   105 0 4\n";
  EXPECT_EQ(UdpSocketOwner(40000, table), 1000u);
  EXPECT_FALSE(UdpSocketOwner(40001, table).has_value());  // bound to another address
  EXPECT_EQ(UdpSocketOwner(40002, table), 104u);           // dual-stack, every address
  EXPECT_EQ(UdpSocketOwner(40003, table), 105u);           // IPv4-mapped loopback
  EXPECT_FALSE(UdpSocketOwner(40004, table).has_value());
  EXPECT_FALSE(UdpSocketOwner(40000, table + ".missing").has_value());
}

TEST(SocketOwner, AccountIdOfRootAndOfNobodyThere) {
  EXPECT_EQ(AccountId("root"), 0u);
  EXPECT_FALSE(AccountId("no-such-account-here").has_value());
}

// A socket of `family` listening on its loopback address, a client connected to it, and the
// accepted end; all -1 when the family is not to be had here.
struct LoopbackLink {
  int listener = -1, client = -1, accepted = -1;
  explicit LoopbackLink(int family, bool dual_stack_client = false) {
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(at);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      size = sizeof v6;
    }
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return;
    if (dual_stack_client) {
      // An IPv6 socket reaching the IPv4 listener through its IPv4-mapped address.
      const in_port_t port = reinterpret_cast<sockaddr_in&>(at).sin_port;
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) != 0) return;
    } else {
      client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&at), size) != 0) return;
    }
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackLink() {
    for (const int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  LoopbackLink(const LoopbackLink&) = delete;
  LoopbackLink& operator=(const LoopbackLink&) = delete;
};

// Each end of a link between two sockets of this machine finds the other's owner: IPv4, IPv6
// and a dual-stack socket on an IPv4 listener; a socket pair, which has no addresses, finds none.
TEST(SocketOwner, TheFarEndOfALinkFromThisMachine) {
  struct Case {
    const char* name;
    int family;
    bool dual_stack;
  };
  for (const Case& c : {Case{"IPv4", AF_INET, false}, Case{"IPv6", AF_INET6, false}, Case{"dual-stack", AF_INET, true}}) {
    SCOPED_TRACE(c.name);
    LoopbackLink link(c.family, c.dual_stack);
    if (link.accepted < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(link.accepted, 0);
    EXPECT_EQ(TcpPeerOwner(link.accepted), ::geteuid());
    EXPECT_EQ(TcpPeerOwner(link.client), ::geteuid());
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(TcpPeerOwner(pair[0]).has_value());
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tavrel::platform
