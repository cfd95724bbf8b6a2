/*
 * Builds two network namespaces joined by a user-space relay that can drop, delay, jitter and
 * reorder IPv4 packets between them. NamespacePair creates the namespaces with the ip program,
 * keeps descriptors to them and to the calling thread's own namespace, and deletes them when
 * destroyed; InNamespace moves the calling thread into one for a scope. ImpairedLink puts a TUN
 * device in each namespace, and its thread reads packets from either device, queues them through
 * Arrive in a heap ordered by due time, and has Release write each due packet to the other device.
 * Counters, the heap and the settings are shared with the setters under one lock.
 */
#include "impaired_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tavrel::netfault {
namespace {

// Namespace names start with this, and RemoveStaleNamespaces reads the process id that follows it.
constexpr char kPrefix[] = "tvnf-";
constexpr char kDevice[] = "tvtun0";
constexpr std::size_t kMaxPacket = 65536;

// Namespaces whose owning test process is gone (killed before its clean-up ran).
void RemoveStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // Skips the prefix without its terminating NUL; strtol stops at the next '-', so
    // "tvnf-4321-0-c" gives 4321.
    const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
    // Signal 0 only probes; just ESRCH counts as gone, so a live process the caller may not signal
    // keeps its namespaces.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) RunIp({"netns", "del", name});
  }
}

// Wants IPv4 carrying TCP (protocol 6); the flags byte sits 13 bytes into the TCP header, after an
// IP header of IHL times 4 bytes. With IHL 5 the flags are byte 33, so 34 bytes are needed. SYN
// set and ACK clear marks an opening SYN, not the reply SYN-ACK.
bool IsClientSyn(const std::vector<std::uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (p.size() < header + 14) return false;
  const std::uint8_t flags = p[header + 13];
  return (flags & 0x02) != 0 && (flags & 0x10) == 0;
}

// Used as the heap comparator, it puts the earliest due packet at the front; equal due times go to
// the lower order number.
bool HeldLater(const auto& a, const auto& b) { return a.due > b.due || (a.due == b.due && a.order > b.order); }

}  // namespace

std::string IpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

bool RunIp(const std::vector<std::string>& arguments) {
  static const std::string program = IpProgram();
  if (program.empty()) return false;
  std::vector<std::string> text{program};
  text.insert(text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Opened before fork so the child can point ip's standard streams at it.
  const int dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (dev_null >= 0) {
      ::dup2(dev_null, STDIN_FILENO);
      ::dup2(dev_null, STDOUT_FILENO);
      ::dup2(dev_null, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (dev_null >= 0) ::close(dev_null);
  if (pid < 0) return false;
  int status = 0;
  // Retries a wait interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run ended by a signal counts as failure, like a nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NamespacePair::NamespacePair() {
  if (::geteuid() != 0) {
    failure_ = "network namespaces need root here";
    return;
  }
  if (IpProgram().empty()) {
    failure_ = "the program ip (iproute2) is not installed";
    return;
  }
  RemoveStaleNamespaces();
  // The serial tells apart pairs made in one process; the process id in the name lets a later run
  // spot leftovers.
  static std::atomic<int> serial{0};
  const std::string tag = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  names_[0] = tag + "-c";
  names_[1] = tag + "-s";
  // setns changes only the calling thread, so the thread's own namespace is the one to return to.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  for (int side = 0; side < 2; ++side) {
    // Clears a leftover of the same name; its result is ignored.
    RunIp({"netns", "del", names_[side]});
    // The destructor deletes only namespaces this constructor made.
    made_[side] = RunIp({"netns", "add", names_[side]});
    if (!made_[side]) {
      failure_ = "network namespaces cannot be made here (ip netns add failed)";
      return;
    }
    fds_[side] = ::open(("/run/netns/" + names_[side]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fds_[side] < 0 || !RunIp({"-n", names_[side], "link", "set", "lo", "up"})) {
      failure_ = "namespace " + names_[side] + " cannot be entered";
      return;
    }
  }
  if (home_ < 0) failure_ = "the own network namespace cannot be opened";
}

NamespacePair::~NamespacePair() {
  for (int fd : {fds_[0], fds_[1], home_})
    if (fd >= 0) ::close(fd);
  for (int side = 0; side < 2; ++side)
    if (made_[side]) RunIp({"netns", "del", names_[side]});
}

// The key is relative to /proc/sys/net; entering the namespace first makes the write apply there.
// False if entering or writing fails.
bool NamespacePair::SetSysctl(int side, const std::string& key, const std::string& value) const {
  InNamespace inside(fds_[side], home_);
  if (!inside.entered()) return false;
  std::ofstream out("/proc/sys/net/" + key);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

std::optional<std::string> NamespacePair::Sysctl(int side, const std::string& key) const {
  InNamespace inside(fds_[side], home_);
  if (!inside.entered()) return std::nullopt;
  std::ifstream in("/proc/sys/net/" + key);
  std::string value;
  // Reads only the first whitespace-separated token.
  if (!(in >> value)) return std::nullopt;
  return value;
}

// The destructor switches back only if entering worked.
InNamespace::InNamespace(int target, int home) : home_(home) { entered_ = ::setns(target, CLONE_NEWNET) == 0; }

InNamespace::~InNamespace() {
  if (entered_) ::setns(home_, CLONE_NEWNET);
}

ImpairedLink::ImpairedLink(const NamespacePair& pair, std::uint32_t seed) : random_(seed) {
  static const char* const kAddresses[2] = {kClientAddress, kServerAddress};
  for (int side = 0; side < 2; ++side) {
    {
      // The TUN device joins the namespace the thread is in when it is created; the scope ends
      // before RunIp, which names the namespace with -n.
      InNamespace inside(pair.fd(side), pair.home());
      if (!inside.entered()) {
        failure_ = "cannot enter " + pair.name(side);
        return;
      }
      // Non-blocking, so Run's read loop stops on an empty device rather than hanging.
      tun_[side] = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ifreq request{};
      // Without packet information each frame is a bare IP packet, so byte 0 holds the version
      // checked in Run.
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
      if (tun_[side] < 0 || ::ioctl(tun_[side], TUNSETIFF, &request) != 0) {
        failure_ = std::string("no TUN device: ") + std::strerror(errno);
        return;
      }
    }
    // The path carries IPv4 only; the device's own IPv6 chatter would only blur the counts.
    pair.SetSysctl(side, "ipv6/conf/" + std::string(kDevice) + "/disable_ipv6", "1");
    if (!RunIp({"-n", pair.name(side), "addr", "add", std::string(kAddresses[side]) + "/30", "dev", kDevice}) ||
        !RunIp({"-n", pair.name(side), "link", "set", kDevice, "up"})) {
      failure_ = "cannot set up " + std::string(kDevice) + " in " + pair.name(side);
      return;
    }
  }
  // Started only when every step succeeded; otherwise the destructor finds no joinable thread.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

ImpairedLink::~ImpairedLink() {
  // Stopped and joined before the devices close, so Run never uses a closed descriptor.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (int fd : tun_)
    if (fd >= 0) ::close(fd);
}

void ImpairedLink::Set(const Impairment& impairment) {
  std::lock_guard guard(lock_);
  impairment_ = impairment;
}

void ImpairedLink::SetUp(bool up) {
  std::lock_guard guard(lock_);
  // Counts a link down only on the change from both directions up.
  if (up_[0] && up_[1] && !up) ++counts_.link_downs;
  up_[0] = up_[1] = up;
}

void ImpairedLink::SetClientToServerUp(bool up) {
  std::lock_guard guard(lock_);
  if (up_[0] && up_[1] && !up) ++counts_.link_downs;
  up_[0] = up;
}

LinkCounts ImpairedLink::counts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

std::vector<ImpairedLink::Syn> ImpairedLink::client_syns() const {
  std::lock_guard guard(lock_);
  return syns_;
}

void ImpairedLink::Run(std::stop_token stop) {
  std::vector<std::uint8_t> buffer(kMaxPacket);
  while (!stop.stop_requested()) {
    int wait_ms = 20;
    {
      std::lock_guard guard(lock_);
      if (!held_.empty()) {
        // The wait shrinks to the time until the earliest packet is due: 3.2 ms left gives 4 after
        // ceil, and an overdue packet gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 20));
      }
    }
    pollfd fds[2] = {{tun_[0], POLLIN, 0}, {tun_[1], POLLIN, 0}};
    ::poll(fds, 2, wait_ms);
    for (int direction = 0; direction < 2; ++direction) {
      // A bounded batch per side, so that one busy side cannot starve the other.
      for (int n = 0; n < 64; ++n) {
        const ssize_t got = ::read(tun_[direction], buffer.data(), buffer.size());
        if (got <= 0) break;
        std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + got);
        // Non-IPv4 packets are discarded without being counted.
        if ((packet[0] >> 4) != 4) continue;
        // Taken per packet, so setters are not held off for a whole batch.
        std::lock_guard guard(lock_);
        Arrive(direction, std::move(packet), Clock::now());
      }
    }
    std::lock_guard guard(lock_);
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      std::pop_heap(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return HeldLater(a, b); });
      Held held = std::move(held_.back());
      held_.pop_back();
      Release(held);
    }
  }
}

void ImpairedLink::Arrive(int direction, std::vector<std::uint8_t> packet, Clock::time_point now) {
  ++counts_.seen;
  const bool syn = direction == 0 && IsClientSyn(packet);
  if (syn) ++counts_.client_syns;
  const auto note_syn = [&](bool forwarded) {
    if (syn) syns_.push_back({now, forwarded});
  };
  // Checked again at release, so packets held when the link goes down are lost too.
  if (!up_[direction]) {
    ++counts_.down_dropped;
    note_syn(false);
    return;
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (impairment_.loss > 0 && chance(random_) < impairment_.loss) {
    ++counts_.dropped;
    note_syn(false);
    return;
  }
  note_syn(true);
  auto delay = std::chrono::milliseconds(impairment_.delay_ms);
  if (impairment_.jitter_ms > 0)
    delay += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, impairment_.jitter_ms)(random_));
  // Plain delay keeps the order: nothing leaves before what came earlier.
  auto due = std::max(now + delay, last_due_[direction]);
  // Stored before the reorder extra, so a reordered packet does not hold back later ones. With 50
  // ms delay and 30 ms reorder, a packet at t=0 is due at 80, and one at t=1 is due at 51 and
  // leaves first.
  last_due_[direction] = due;
  if (impairment_.reorder > 0 && chance(random_) < impairment_.reorder)
    due += std::chrono::milliseconds(impairment_.reorder_ms);
  if (due > now) ++counts_.delayed;
  // order numbers arrivals per direction; Release compares them to spot reordering.
  held_.push_back({due, ++arrived_[direction], direction, std::move(packet)});
  std::push_heap(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return HeldLater(a, b); });
}

void ImpairedLink::Release(Held& held) {
  const int direction = held.direction;
  if (!up_[direction]) {
    ++counts_.down_dropped;
    return;
  }
  // A packet read from one side's device is written into the other side's device.
  if (::write(tun_[1 - direction], held.packet.data(), held.packet.size()) < 0) {
    ++counts_.dropped;
    return;
  }
  ++counts_.forwarded;
  // A packet leaving after a later arrival from its own direction counts as reordered.
  if (held.order < highest_out_[direction]) ++counts_.reordered;
  else highest_out_[direction] = held.order;
}

}  // namespace tavrel::netfault
