// The owner of a loopback datagram's socket, from the kernel's socket tables (IPv4 and IPv6).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel::platform
