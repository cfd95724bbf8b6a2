#pragma once
// Socket failures in the numbers and texts of Windows Sockets, which the client's messages,
// indicators and retry rules test for ("10035" would block, "10047" family not supported,
// "10048" address in use, "10055" no buffer space).
#include <string>

#include <QAbstractSocket>

namespace tavrel::client {

inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaAccess = 10013;
inline constexpr int kWsaFamilyNotSupported = 10047;
inline constexpr int kWsaAddressInUse = 10048;
inline constexpr int kWsaNoBuffers = 10055;

// The text of a Windows Sockets code; "Not a WinSock error" for any other number.
std::string WinsockErrorText(int code);
// The code that stands for a Qt socket error.
int WinsockCode(QAbstractSocket::SocketError error);
// The code that stands for an errno value of a socket call.
int WinsockCodeForErrno(int error);
// A failure as the socket components report it: the code, ": " and its text.
std::string SocketFailureText(int code);

}  // namespace tavrel::client
