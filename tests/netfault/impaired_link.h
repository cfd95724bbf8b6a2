#pragma once
// Two network namespaces joined by a point-to-point path that this process carries: each side
// has a TUN device, and a forwarder thread copies IP packets from one to the other with seeded
// random loss, delay and reordering, and can take the path down and up. Used where the
// kernel's own packet schedulers are missing. Everything is torn down with the objects, also
// when a test fails; namespaces left over by a killed test process are removed at the next start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::netfault {

using Clock = std::chrono::steady_clock;

inline constexpr char kClientAddress[] = "10.77.0.1";
inline constexpr char kServerAddress[] = "10.77.0.2";

// Where the program "ip" is; empty when it is not installed.
std::string IpProgram();
// The program "ip" with the arguments; true when it ran and exited with 0.
bool RunIp(const std::vector<std::string>& arguments);

// A pair of fresh namespaces ("client" side 0, "server" side 1), with their loopbacks up.
class NamespacePair {
 public:
  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Empty when both namespaces stand; else why they could not be made.
  const std::string& failure() const { return failure_; }
  const std::string& name(int side) const { return names_[side]; }
  int fd(int side) const { return fds_[side]; }
  int home() const { return home_; }
  // Writes a value under /proc/sys/net as seen from inside the side's namespace.
  bool SetSysctl(int side, const std::string& key, const std::string& value) const;
  std::optional<std::string> Sysctl(int side, const std::string& key) const;

 private:
  std::string names_[2];
  int fds_[2] = {-1, -1};
  int home_ = -1;
  bool made_[2] = {false, false};
  std::string failure_;
};

// The calling thread works in the namespace while the object lives; sockets and devices made
// meanwhile stay there.
class InNamespace {
 public:
  InNamespace(int target, int home);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

struct Impairment {
  double loss = 0.0;       // chance of dropping a packet, each direction
  int delay_ms = 0;        // one-way delay of every packet
  int jitter_ms = 0;       // plus 0 to this much more (order kept)
  double reorder = 0.0;    // chance of holding a packet back so later ones overtake it
  int reorder_ms = 0;      // how long such a packet is held back
};

struct LinkCounts {
  std::uint64_t seen = 0;          // IPv4 packets read from either side
  std::uint64_t forwarded = 0;     // written to the other side
  std::uint64_t dropped = 0;       // lost by the drawn loss
  std::uint64_t delayed = 0;       // held for a delay before forwarding
  std::uint64_t reordered = 0;     // forwarded after a later packet of the same direction
  std::uint64_t down_dropped = 0;  // dropped while the path was down
  std::uint64_t link_downs = 0;    // whole or half
  std::uint64_t client_syns = 0;   // connection requests from the client side, forwarded or not
};

// The path between the two namespaces of a pair: a TUN device in each (client kClientAddress,
// server kServerAddress, one /30) and the forwarder thread.
class ImpairedLink {
 public:
  ImpairedLink(const NamespacePair& pair, std::uint32_t seed);
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  const std::string& failure() const { return failure_; }
  void Set(const Impairment& impairment);
  // Down: every packet read is dropped, also those still held for a delay.
  void SetUp(bool up);
  // Half down: what the client side sends is lost, what the server side sends still arrives.
  void SetClientToServerUp(bool up);
  LinkCounts counts() const;
  // When the client side's connection requests were seen, and whether each went through.
  struct Syn {
    Clock::time_point at;
    bool forwarded = false;
  };
  std::vector<Syn> client_syns() const;

 private:
  struct Held {
    Clock::time_point due;
    std::uint64_t order = 0;  // arrival number within its direction
    int direction = 0;        // 0 client to server, 1 server to client
    std::vector<std::uint8_t> packet;
  };
  void Run(std::stop_token stop);
  void Arrive(int direction, std::vector<std::uint8_t> packet, Clock::time_point now);
  void Release(Held& held);

  int tun_[2] = {-1, -1};
  std::string failure_;
  mutable std::mutex lock_;
  Impairment impairment_;
  bool up_[2] = {true, true};  // per direction
  LinkCounts counts_;
  std::vector<Syn> syns_;
  std::mt19937 random_;
  std::vector<Held> held_;             // a heap by due time, then arrival
  std::uint64_t arrived_[2] = {0, 0};  // per direction
  std::uint64_t highest_out_[2] = {0, 0};
  Clock::time_point last_due_[2];
  std::jthread thread_;
};

}  // namespace tavrel::netfault
