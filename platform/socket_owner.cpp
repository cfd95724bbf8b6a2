/*
 * Finds the user that owns a local socket. For UDP it reads the kernel's text tables: a heading
 * line, then one row per socket, where the second field is the local "address:port" in hex and the
 * eighth is the owner's uid. ReadTable walks a table and hands each loopback-or-any row to a
 * callback, which stops the walk by returning true; OwnerIn and UdpSocketOwners are two such
 * callbacks. For TCP, the owner of a connection's far end comes from one netlink
 * socket-diagnostics request naming that connection's exact addresses and ports. Account and group
 * names become ids through the reentrant password and group lookups.
 */
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavrel::platform {

namespace {

// Local addresses a loopback sender's socket may be bound to, as the tables write them: the
// loopback address or every address (IPv4; IPv6 and dual-stack sockets in the "6" table).
bool LoopbackOrAny(const std::string& address) {
  // Compared as text, not parsed: a row counts only when its address field equals one of these
  // strings exactly.
  return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000" ||
         address == "0000000000000000FFFF00000100007F" || address == "00000000000000000000000001000000";
}

// The port of a table's "address:port" field.
std::optional<std::uint16_t> PortOf(const std::string& end) {
  const auto colon = end.find(':');
  // A field without a colon has no port.
  if (colon == std::string::npos) return std::nullopt;
  try {
    // The port is hexadecimal in the table: "00000000:1F90" gives 0x1F90 = 8080.
    const unsigned long port = std::stoul(end.substr(colon + 1), nullptr, 16);
    // stoul accepts values wider than 16 bits; anything over 65535 is refused rather than wrapped.
    if (port > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  } catch (...) {
    // stoul throws on text with no hex digits or on overflow; both mean no port.
    return std::nullopt;
  }
}

// Calls `found(port, remote_port, uid)` for every loopback-or-any socket the table lists, until
// it returns true.
template <typename Found>
void ReadTable(const std::string& table, Found&& found) {
  // A table that cannot be opened reads as empty: the first getline fails and no row is seen.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // The seven fields before the uid are read only to step past them; a row with fewer than eight
    // fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const auto local_port = PortOf(local);
    // The address is everything before the colon; rows bound to any other local address are passed
    // over.
    if (!local_port || !LoopbackOrAny(local.substr(0, local.find(':')))) continue;
    // A remote field without a usable port is passed on as port 0.
    if (found(*local_port, PortOf(remote).value_or(0), static_cast<uid_t>(uid))) return;
  }
}

// The first row whose local port matches wins; the rows after it are not read.
std::optional<uid_t> OwnerIn(std::uint16_t port, const std::string& table) {
  std::optional<uid_t> owner;
  ReadTable(table, [&](std::uint16_t local_port, std::uint16_t, uid_t uid) {
    if (local_port != port) return false;
    owner = uid;
    return true;
  });
  return owner;
}

}  // namespace

// The IPv4 table is read first, so a port listed in both tables gets its IPv4 owner; the "6" table
// is read only when the first has no match.
std::optional<uid_t> UdpSocketOwner(std::uint16_t port, const std::string& table) {
  if (auto owner = OwnerIn(port, table)) return owner;
  return OwnerIn(port, table + "6");
}

std::map<std::uint16_t, uid_t> UdpSocketOwners(const std::string& table) {
  std::map<std::uint16_t, uid_t> owners;
  // Both tables are read in full, because the callback never stops the walk.
  for (const std::string& name : {table, table + "6"})
    ReadTable(name, [&](std::uint16_t port, std::uint16_t, uid_t uid) {
      // emplace keeps the first owner seen for a port: an IPv4 row beats an IPv6 row, and within
      // one table the earlier row wins.
      owners.emplace(port, uid);
      return false;
    });
  return owners;
}

namespace {

// One end of a TCP connection as the socket diagnostics name it: IPv4 (IPv4-mapped IPv6
// addresses too, as the kernel hashes them) or IPv6, address words in network order.
struct DiagEnd {
  int family = AF_UNSPEC;
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;  // network order
};

std::optional<DiagEnd> DiagEndOf(const sockaddr_storage& end) {
  DiagEnd out;
  if (end.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(end);
    out.family = AF_INET;
    // s_addr is already in network order and goes unchanged into the first word; the other three
    // stay zero, as ReportedEnd leaves them for an IPv4 report, so SameEnd can compare all four
    // words.
    out.address[0] = v4.sin_addr.s_addr;
    out.port = v4.sin_port;
    return out;
  }
  // Only IPv4 and IPv6 ends convert; any other family gives nullopt.
  if (end.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(end);
  out.port = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    out.family = AF_INET;
    // The last four bytes of a mapped address hold the IPv4 address, so ::ffff:a.b.c.d becomes the
    // IPv4 end a.b.c.d.
    std::memcpy(&out.address[0], &v6.sin6_addr.s6_addr[12], 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(out.address.data(), v6.sin6_addr.s6_addr, 16);
  }
  return out;
}

// An end as the diagnostics report it: a dual-stack socket's IPv4-mapped address counts as the
// IPv4 address it maps.
DiagEnd ReportedEnd(int family, const std::uint32_t (&address)[4], std::uint16_t port) {
  DiagEnd out;
  out.port = port;
  in6_addr v6{};
  std::memcpy(&v6, address, sizeof v6);
  if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    out.family = AF_INET;
    // The fourth 32-bit word is bytes 12 to 15 of the mapped address, the same bytes DiagEndOf
    // copies.
    out.address[0] = address[3];
  } else {
    out.family = family;
    std::memcpy(out.address.data(), address, family == AF_INET ? 4 : 16);
  }
  return out;
}

bool SameEnd(const DiagEnd& a, const DiagEnd& b) {
  // The whole four-word array is compared, so both sides must leave unused words zero.
  return a.family == b.family && a.port == b.port && a.address == b.address;
}

class NetlinkSocket {
 public:
  // When the socket cannot be made, fd_ is negative; the caller checks fd() before use.
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<uid_t> TcpPeerOwner(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
    return std::nullopt;
  const auto here = DiagEndOf(own), there = DiagEndOf(peer);
  // Both ends must reduce to one family, because a single request names one family for both.
  if (!here || !there || here->family != there->family) return std::nullopt;

  NetlinkSocket diag;
  if (diag.fd() < 0) return std::nullopt;
  // The one-second receive timeout bounds the wait for the kernel; a timeout shows up as recv
  // returning -1.
  const timeval patience{1, 0};
  ::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  // The peer's socket: its own end is the far end of ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  // The request carries no attributes, so its length is just the two structures.
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump flag: this asks for one exact socket, so the kernel answers with a single message or
  // an error.
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = static_cast<std::uint8_t>(there->family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // Only established sockets may answer, so a closing socket of an earlier connection on the same
  // ports cannot match.
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  inet_diag_sockid& id = ask.request.id;
  id.idiag_sport = there->port;
  id.idiag_dport = here->port;
  std::memcpy(id.idiag_src, there->address.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, here->address.data(), sizeof id.idiag_dst);
  // No cookie is given, so the kernel matches by addresses and ports alone.
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A short send counts as failure.
  if (::sendto(diag.fd(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;

  // alignas lets the start of the buffer be read as an nlmsghdr.
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  const ssize_t got = ::recv(diag.fd(), answer.data(), answer.size(), 0);
  // Nothing received, a timeout or an error: no owner.
  if (got <= 0) return std::nullopt;
  // One answer: the connection, or an error when there is none.
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  const auto length = static_cast<std::size_t>(got);
  // An error reply has a different message type and is turned away here; the length is checked
  // against both the bytes received and the message's own length before the payload is read.
  if (length < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_len > length)
    return std::nullopt;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // Only the very connection, still established, tells who is at its other end.
  if (found->idiag_state != TCP_ESTABLISHED ||
      !SameEnd(ReportedEnd(found->idiag_family, found->id.idiag_src, found->id.idiag_sport), *there) ||
      !SameEnd(ReportedEnd(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport), *here))
    return std::nullopt;
  return static_cast<uid_t>(found->idiag_uid);
}

std::optional<uid_t> AccountId(const std::string& name) {
  // sysconf gives -1 when there is no fixed bound; 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A name with no entry returns 0 with found left null; that and any error both give nullopt.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

std::optional<gid_t> GroupId(const std::string& name) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  // On ERANGE the buffer grows fourfold and the lookup runs again, at most four tries: from 16384
  // bytes the tries use 16 KiB, 64 KiB, 256 KiB and 1 MiB.
  for (int attempt = 0; attempt < 4; ++attempt) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
  // Still too small after four tries: no id.
  return std::nullopt;
}

}  // namespace tavrel::platform
