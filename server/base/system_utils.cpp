/*
 * Wraps small operating-system queries behind the function names the server calls: the version,
 * the host's IPv4 addresses, a host and port split out of "host:port" text, the open-file limit,
 * memory and address-space figures in KB, socket error texts and unique ids. The two address
 * functions share HostAddresses, which asks gethostname for the name and getaddrinfo for its IPv4
 * entries. Memory figures come from sysinfo, /proc/meminfo, /proc/self/status and RLIMIT_AS.
 * Socket errors take two steps: WinsockErrorFromErrno turns an errno value into a code of
 * kErrnoToWinsock, and cGetWinsockText turns that code into its text. No function here keeps state
 * between calls.
 */
#include "server/base/system_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>

#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/base/server_log.h"

namespace tavrel::server {
namespace {

// Searched front to back by cGetWinsockText. A code that is not in the table is returned as its
// decimal digits instead.
constexpr std::pair<int, const char*> kWinsockTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Access denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc Quota Exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "WINSOCK DLL Version out of range"},
    {10093, "Winsock not loaded yet"},
    {11001, "Host not found"},
    {11002, "Non-authoritative 'Host not found'"},
    {11003, "Non-recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record (check DNSsetup)"},
};

// Several errno values may share one code: EPIPE and ESHUTDOWN both give 10058, so a code cannot
// be turned back into a unique errno. On Linux EWOULDBLOCK equals EAGAIN, so EAGAIN maps as well.
constexpr std::pair<int, int> kErrnoToWinsock[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},          {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},     {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},       {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},      {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {EPIPE, 10058},           {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},       {EUSERS, 10068},
    {EDQUOT, 10069},       {ESTALE, 10070},          {EREMOTE, 10071},
};

// Lets a unique_ptr own the getaddrinfo list, so every return after a successful lookup frees it.
struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// The IPv4 addresses of the host name; the resolver's error code in `error` when it fails.
std::vector<std::string> HostAddresses(std::size_t name_buffer, int& error) {
  std::vector<std::string> result;
  // A zero-filled buffer of the size the caller gives. A longer name is cut to this size.
  std::string name(name_buffer, '\0');
  // A failure here has no resolver code, so EAI_SYSTEM is reported; the detail stays in errno.
  if (::gethostname(name.data(), name.size()) != 0) {
    error = EAI_SYSTEM;
    return result;
  }
  // gethostname need not end a name that fills the buffer with a NUL. The name is cut at the first
  // NUL, or keeps the whole buffer when there is none.
  name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo from listing each address once per socket type, so
  // each address shows up once.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  error = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  // On a resolver error the list is empty and `error` holds the getaddrinfo code. On success
  // `error` is 0 even if no address converts.
  if (error != 0) return result;
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (const addrinfo* p = raw; p != nullptr; p = p->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    // An address that inet_ntop cannot render is skipped, not reported.
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) result.emplace_back(text);
  }
  return result;
}

// Reads /proc/meminfo as triples of name, number and unit. `field` must include the trailing
// colon, as in "MemAvailable:". Returns -1 when the field is not found or the file cannot be read.
std::int64_t MemInfoKB(const char* field) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::int64_t value = 0;
  std::string unit;
  // The value is returned in the file's own unit, which is kB for the fields read here.
  while (in >> name >> value >> unit) {
    if (name == field) return value;
  }
  return -1;
}

std::int64_t ProcessVirtualKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. atoll skips the blanks after "VmSize:" and stops
    // at " kB", so "VmSize:   123456 kB" gives 123456. Returns 0 when the line is missing.
    if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7);
  }
  return 0;
}

}  // namespace

int cGetWindowsVersion() { return 2; }

std::string cGetVersion() { return TAVREL_VERSION_TEXT; }

std::string cGetIPAddress(ServerLog& log) {
  int error = 0;
  const auto addresses = HostAddresses(255, error);
  if (addresses.empty()) {
    // An empty list with error 0 means the name resolved but gave no printable IPv4 address, so
    // there is no resolver text to show.
    const std::string message = error == 0 ? std::string("Host name has no IPv4 address")
                                           : std::string(::gai_strerror(error));
    log.cWriteLog(ExceptionText(message, "cGetIPAddress"));
    return "0.0.0.0";
  }
  return addresses.front();
}

std::vector<std::string> cGetRoutes() {
  int error = 0;
  // The resolver error is dropped: any failure gives an empty list. The 64-byte buffer cuts longer
  // host names.
  return HostAddresses(64, error);
}

// With no colon, find gives npos and substr keeps the whole text. So "db:5432" gives "db" and "db"
// gives "db".
std::string cExtractHost(std::string_view text) { return std::string(text.substr(0, text.find(':'))); }

// Trims blanks and tabs around the part after the first colon, then requires the whole rest to be
// digits. " h :  +8080 " gives 8080. "h:80x", "h:" and an out-of-range number give 0.
int cExtractPort(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  int port = 0;
  const char* first = rest.data();
  // from_chars does not accept a leading '+', so it is stepped over here.
  if (!rest.empty() && rest.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, rest.data() + rest.size(), port);
  // `first == end` catches a lone "+", which from_chars would otherwise leave without an error
  // check covering it.
  if (ec != std::errc() || end != rest.data() + rest.size() || first == end) return 0;
  return port;
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Only the soft limit moves, up to the hard limit. A soft limit already at the hard limit is
  // returned as is.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    // If setrlimit fails, the limit read before stays in `limit` and is the one returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY is reported as the largest uint64_t, not as its own bit pattern.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : limit.rlim_cur;
}

std::int64_t cGlobalMemoryStatus(int selector) {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // sysinfo counts in units of mem_unit bytes. A unit of 0 is read as 1. For totalram 2,097,152
  // and unit 4096: 2,097,152 × 4096 / 1024 = 8,388,608 KB.
  const std::int64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const std::int64_t total = static_cast<std::int64_t>(info.totalram) * unit / 1024;
  std::int64_t available = MemInfoKB("MemAvailable:");
  // Kernels without MemAvailable fall back to free plus buffer memory from sysinfo.
  if (available < 0) available = static_cast<std::int64_t>(info.freeram + info.bufferram) * unit / 1024;
  const std::int64_t swap_total = static_cast<std::int64_t>(info.totalswap) * unit / 1024;
  const std::int64_t swap_free = static_cast<std::int64_t>(info.freeswap) * unit / 1024;
  switch (selector) {
    // Integer percent, rounded down. Total 8,000,000 KB with 2,000,000 available gives 6,000,000 ×
    // 100 / 8,000,000 = 75. A zero total gives 0 rather than dividing by zero.
    case 1: return total == 0 ? 0 : (total - available) * 100 / total;
    case 2: return total;
    case 3: return available;
    case 4: return total + swap_total;
    case 5: return available + swap_free;
    case 6:
    case 7: {
      rlimit limit{};
      std::int64_t space = 0;
      if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // RLIMIT_AS is in bytes, so it is divided down to KB like the other figures.
        space = static_cast<std::int64_t>(limit.rlim_cur / 1024);
      } else {
        space = std::int64_t{1} << 37;  // 128 TB, the user address space of x86-64
      }
      if (selector == 6) return space;
      const std::int64_t used = ProcessVirtualKB();
      // The process's VmSize is taken from the space. When VmSize is missing (read as 0) the whole
      // space is reported, and a negative result is clamped to 0.
      return space > used ? space - used : 0;
    }
    default: return 0;
  }
}

std::string cGetWinsockText(int error_code) {
  // A linear search. With duplicate codes, the first entry would win.
  for (const auto& [code, text] : kWinsockTexts) {
    if (code == error_code) return text;
  }
  return std::to_string(error_code);
}

int WinsockErrorFromErrno(int error) {
  for (const auto& [e, code] : kErrnoToWinsock) {
    if (e == error) return code;
  }
  return 0;
}

std::string cCreateUniqueID() { return CreateUniqueID(); }

bool cIsUniqueID(std::string_view text) {
  // Checks only the length and the '}' at the last place of the id. A longer text passes as long
  // as that character is right, and the other characters are not examined.
  return text.size() >= kUniqueIdLength && text[kUniqueIdLength - 1] == '}';
}

}  // namespace tavrel::server
