// The IPX component's properties and error texts (its traffic is tested between namespaces).
#include <gtest/gtest.h>

#include "client/core/ipx_socket.h"
#include "client/core/socket_errors.h"

namespace tavrel::client {
namespace {

// Traced cases: any non-hex character separates groups and an empty group reads 00 (so "123.x.4"
// gives four groups). "123" keeps 23, a nine-digit group reads 00, groups past the sixth are
// dropped and missing ones are 00.
TEST(IPXTest, NetworkAndNodeNumbersReadAsHexadecimalGroups) {
  IPX ipx;
  struct Case {
    const char* text;
    const char* node;
  };
  for (const Case& c : {Case{"FF.FF.FF.FF.FF.FF", "FF.FF.FF.FF.FF.FF"}, Case{"1-2-3", "01.02.03.00.00.00"},
                        Case{"a:b:c:d:e:f:10", "0A.0B.0C.0D.0E.0F"}, Case{"123.x.4", "23.00.00.04.00.00"}, Case{"1--2", "01.00.02.00.00.00"},
                        Case{"", "00.00.00.00.00.00"}, Case{"123456789.5", "00.05.00.00.00.00"}}) {
    ipx.SetRemoteNodeNumber(c.text);
    EXPECT_EQ(ipx.RemoteNodeNumber(), c.node) << c.text;
  }
  // The network number takes four groups, uppercased, and drops a fifth.
  ipx.SetRemoteNetworkNumber("00.00.00.00");
  EXPECT_EQ(ipx.RemoteNetworkNumber(), "00.00.00.00");
  ipx.SetRemoteNetworkNumber("de.ad.be.ef.01");
  EXPECT_EQ(ipx.RemoteNetworkNumber(), "DE.AD.BE.EF");
}

TEST(IPXTest, DefaultsAndLinger) {
  IPX ipx;
  EXPECT_TRUE(ipx.AllowSendBroadcast());
  EXPECT_FALSE(ipx.ReceiveHeader());
  EXPECT_EQ(ipx.LocalSocketNumber(), 22136);
  EXPECT_EQ(ipx.RemoteSocketNumber(), 22136);
  EXPECT_EQ(ipx.RemoteNodeNumber(), "FF.FF.FF.FF.FF.FF");
  EXPECT_EQ(ipx.PacketTypeFilter(), 4u);
  EXPECT_EQ(ipx.SendPacketType(), 4u);
  EXPECT_EQ(ipx.MaxDatagramSize(), 546);
  // Turning linger on without a timeout leaves it off; a timeout of 0 turns it off again.
  ipx.SetLinger(true);
  EXPECT_FALSE(ipx.Linger());  // no timeout yet
  ipx.SetLingerTimeout(5);
  ipx.SetLinger(true);
  EXPECT_TRUE(ipx.Linger());
  ipx.SetLingerTimeout(0);
  EXPECT_FALSE(ipx.Linger());
}

TEST(IPXTest, OpenTwiceIsOneOpenAndSendingClosedFails) {
  IPX ipx;
  // Sending before Open fails with -1.
  EXPECT_EQ(ipx.Send("x"), -1);
  ipx.SetLocalSocketNumber(0);
  ipx.Open();
  ASSERT_TRUE(ipx.IsOpen());
  const int size = ipx.MaxDatagramSize();
  // Once open, the datagram size is larger than the closed default of 546.
  EXPECT_GT(size, 546);
  ipx.Open();
  EXPECT_TRUE(ipx.IsOpen());
  // Too long for one datagram.
  EXPECT_EQ(ipx.Send(std::string(static_cast<std::size_t>(size) + 1, 'x')), -1);
  EXPECT_EQ(ipx.LastError(), 10040);
  // With broadcast disallowed, sending to the default all-FF node fails with 10013.
  ipx.SetAllowSendBroadcast(false);
  EXPECT_EQ(ipx.Send("x"), -1);
  EXPECT_EQ(ipx.LastError(), 10013);
  ipx.Close();
  EXPECT_FALSE(ipx.IsOpen());
}

// Both components use the default socket number, and the second Open neither throws nor fails.
TEST(IPXTest, TwoComponentsMayListenToOneSocketNumber) {
  IPX first, second;
  first.Open();
  EXPECT_TRUE(first.IsOpen());
  EXPECT_NO_THROW(second.Open());
  EXPECT_TRUE(second.IsOpen());
}

TEST(IPXHeaderTest, BuildsAndReadsTheCarriedHeader) {
  IPXHeader header;
  header.packet_type = 4;
  header.destination = IPXAddress{{0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 25004};
  header.source = IPXAddress{{0, 0, 0, 1}, {2, 0, 0, 0, 0, 9}, 25004};
  const Bytes datagram = BuildIPXDatagram(header, "payload");
  // The built datagram is the fixed header followed by the 7 payload bytes.
  ASSERT_EQ(datagram.size(), kIPXHeaderSize + 7);
  EXPECT_EQ(datagram.substr(0, 4), Bytes("\xFF\xFF\x00\x25", 4));
  // Bytes past the length the header gives are not part of the parsed data.
  const Bytes with_trailer = datagram + "trailing";  // the parsed data views into it
  const auto parsed = ParseIPXDatagram(with_trailer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header, header);
  EXPECT_EQ(parsed->data, "payload");
  EXPECT_EQ(IPXSockAddr(header.source), Bytes("\x06\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x09\x61\xAC", 14));

  // Parsing fails on a changed first byte, a datagram shorter than its length field says, a cut
  // header, and a length field smaller than the header.
  Bytes bad = datagram;
  bad[0] = 0;
  EXPECT_FALSE(ParseIPXDatagram(bad));
  EXPECT_FALSE(ParseIPXDatagram(datagram.substr(0, kIPXHeaderSize + 6)));  // length says more
  EXPECT_FALSE(ParseIPXDatagram(datagram.substr(0, kIPXHeaderSize - 1)));
  bad = datagram;
  bad[3] = 10;  // a length shorter than the header
  EXPECT_FALSE(ParseIPXDatagram(bad));
}

TEST(SocketErrorsTest, TextsOfTheWindowsSocketsNumbers) {
  EXPECT_EQ(WinsockErrorText(10050), "The network subsystem has failed");
  EXPECT_EQ(WinsockErrorText(10048), "The specified address is already in use");
  EXPECT_EQ(WinsockErrorText(11004), "No Data");
  // An unknown number gets a fixed text instead of failing.
  EXPECT_EQ(WinsockErrorText(42), "Not a WinSock error");
  // SocketFailureText puts the number and a colon before the text.
  EXPECT_EQ(SocketFailureText(10055), "10055: No buffer space is available. The socket cannot be created");
  // Qt socket errors and errno values map onto the same Windows Sockets numbers, so one text table
  // serves both.
  EXPECT_EQ(WinsockCode(QAbstractSocket::AddressInUseError), 10048);
  EXPECT_EQ(WinsockCode(QAbstractSocket::UnsupportedSocketOperationError), 10047);
  EXPECT_EQ(WinsockCode(QAbstractSocket::SocketResourceError), 10055);
  EXPECT_EQ(WinsockCodeForErrno(EADDRINUSE), 10048);
  EXPECT_EQ(WinsockCodeForErrno(ENOBUFS), 10055);
}

}  // namespace
}  // namespace tavrel::client
