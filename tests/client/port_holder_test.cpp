// Who holds a UDP port: read from socket tables laid out as the kernel writes them, and from the
// machine's own for a socket the test binds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/core/port_holder.h"
#include "temp_dir.h"

namespace tavrel::client {
namespace {

// The column heading every socket table opens with; each test table writes it first, so the rows
// that follow sit under a heading as they would in the kernel's files.
constexpr char kHeading[] =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";

TEST(PortHolder, TheSocketTablesNameTheUserOfThePort) {
  tavrel::testing::TempDir dir;
  const std::filesystem::path proc = dir.path();
  std::filesystem::create_directories(proc / "net");
  // 35004 (0x88BC) of root on IPv4, 35006 (0x88BE) of uid 4242 (no such user) on IPv6.
  std::ofstream(proc / "net/udp") << kHeading
                                         << "  1: 00000000:88BC 00000000:0000 07 00000000:00000000 00:00000000 00000000"
                                            "     0        0 1234 2 0000000000000000 0\n";
  std::ofstream(proc / "net/udp6")
      << kHeading
      << "  2: 00000000000000000000000000000000:88BE 00000000000000000000000000000000:0000 07 00000000:00000000 "
         "00:00000000 00000000  4242        0 5678 2 0000000000000000 0\n";
  // Given a folder, UdpPortHolder reads net/udp and net/udp6 under it instead of the machine's
  // tables. The result tests false when no row holds the port, and otherwise carries that row's
  // uid and a name for it.
  const auto root = UdpPortHolder(35004, proc.string());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->name, "root");
  const auto nameless = UdpPortHolder(35006, proc.string());
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->uid, 4242u);
  // The expectation asks the same password database, so it holds whether or not uid 4242 has an
  // entry there: the entry's name when it does, "uid 4242" when not.
  EXPECT_EQ(nameless->name, getpwuid(4242) != nullptr ? getpwuid(4242)->pw_name : "uid 4242");
  // 35005 lies between the two rows' ports and is in neither table.
  EXPECT_FALSE(UdpPortHolder(35005, proc.string()));
  // A folder without the tables yields no holder rather than a failure.
  EXPECT_FALSE(UdpPortHolder(35004, (proc / "nowhere").string()));
}

TEST(PortHolder, ASocketOfThisProgramIsItsUsers) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zero port in the address lets the kernel pick a free one, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // With no folder given, the machine's own tables are read. The lookup runs before close so the
  // bound socket is still listed.
  const auto holder = UdpPortHolder(ntohs(address.sin_port));
  ::close(fd);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->uid, ::getuid());
}

}  // namespace
}  // namespace tavrel::client
