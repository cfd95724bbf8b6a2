/*
 * Turns socket failures into WinSock-style numeric codes and readable text. Qt socket errors and
 * POSIX errno values are each mapped onto the WinSock numbering, WinsockErrorText looks a code up
 * in a fixed table, and SocketFailureText joins number and text, so both error sources are
 * reported the same way. Values that neither mapper recognizes fall back to 10050, the
 * network-subsystem-failed code.
 */
#include "client/core/socket_errors.h"

#include <cerrno>
#include <map>

namespace tavrel::client {

std::string WinsockErrorText(int code) {
  // Function-local static, built once on first call with thread-safe initialization; values are
  // string literals, so the returned text needs no ownership handling.
  static const std::map<int, const char*> texts = {
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "The name or the namelen argument is not a valid part of the user address space"},
      {10022, "The socket has not been bound to an address with bind"},
      {10024, "No more socket descriptors are available"},
      {10035, "Operation would block"},
      {10036, "A blocking Windows Sockets 1.1 call is in progress"},
      {10037, "Operation already in progress"},
      {10038, "The descriptor is not a socket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "The specified protocol is the wrong type for this socket"},
      {10042, "Protocol not available"},
      {10043, "The specified protocol is not supported"},
      {10044, "The specified socket type is not supported in this address family"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "The specified address family is not supported"},
      {10048, "The specified address is already in use"},
      {10049, "The specified address is not available from the local machine"},
      {10050, "The network subsystem has failed"},
      {10051, "The network cannot be reached from this host at this time"},
      {10052, "Network dropped connection on reset"},
      {10053, "The connection was terminated due to a time-out or other failure"},
      {10054, "The connection was reset by the remote side"},
      {10055, "No buffer space is available. The socket cannot be created"},
      {10056, "The socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references: can't splice"},
      {10060, "Attempt to connect timed out without establishing a connection"},
      {10061, "The attempt to connect was forcefully rejected"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disc quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network sub-system is unusable"},
      {10092, "WinSock DLL cannot support this application"},
      {10093, "A successful WSAStartup must occur before using this function"},
      {11001, "Host not found"},
      {11002, "Non-authoritative host not found"},
      {11003, "Non-recoverable error"},
      {11004, "No Data"},
  };
  const auto it = texts.find(code);
  // Codes outside the table, including 0 and negative values, yield a fixed placeholder text
  // instead of an empty string.
  return it == texts.end() ? "Not a WinSock error" : it->second;
}

// Several cases return named constants rather than literals; their text comes from the table only
// when their value is one of its keys.
int WinsockCode(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return 10061;
    case QAbstractSocket::RemoteHostClosedError: return 10054;
    case QAbstractSocket::HostNotFoundError: return 11001;
    case QAbstractSocket::SocketAccessError: return 10013;
    case QAbstractSocket::SocketResourceError: return kWsaNoBuffers;
    case QAbstractSocket::SocketTimeoutError: return 10060;
    case QAbstractSocket::DatagramTooLargeError: return 10040;
    case QAbstractSocket::NetworkError: return 10050;
    case QAbstractSocket::AddressInUseError: return kWsaAddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError: return 10049;
    case QAbstractSocket::UnsupportedSocketOperationError: return kWsaFamilyNotSupported;
    case QAbstractSocket::UnfinishedSocketOperationError: return 10036;
    case QAbstractSocket::TemporaryError: return kWsaWouldBlock;
    case QAbstractSocket::OperationError: return 10022;
    // Qt errors without a case here, such as UnknownSocketError, are reported as a network
    // subsystem failure.
    default: return 10050;
  }
}

// Maps errno from direct system calls into the same numbering; several errno values share one
// code.
int WinsockCodeForErrno(int error) {
  switch (error) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    // EACCES and EPERM both report the access-denied constant.
    case EACCES:
    case EPERM: return kWsaAccess;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    // Per-process and system-wide descriptor exhaustion report the same code.
    case EMFILE:
    case ENFILE: return 10024;
    // Where EWOULDBLOCK equals EAGAIN, it also lands here; a second case with the same value would
    // not compile.
    case EAGAIN: return kWsaWouldBlock;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return kWsaFamilyNotSupported;
    case EADDRINUSE: return kWsaAddressInUse;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    // Out-of-buffer and out-of-memory conditions both report the no-buffers constant.
    case ENOBUFS:
    case ENOMEM: return kWsaNoBuffers;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // Unlisted errno values, including 0, fall back to 10050.
    default: return 10050;
  }
}

// For example, 10061 gives "10061: The attempt to connect was forcefully rejected" and an unknown
// 5 gives "5: Not a WinSock error".
std::string SocketFailureText(int code) { return std::to_string(code) + ": " + WinsockErrorText(code); }

}  // namespace tavrel::client
