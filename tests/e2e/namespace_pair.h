#pragma once
// Two network namespaces joined by a veth pair, and a scope in which the calling thread works
// inside one of them: peer-mode clients in one process that hear only each other.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <array>
#include <string>

namespace tavrel::client::testing {

inline bool Ip(const QStringList& arguments) {
  QProcess ip;
  ip.start("ip", arguments);
  return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// Two namespaces joined by a veth pair, with addresses on one /24 and a default route over the
// pair (for the limited broadcast). Removed with the object.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string tag = std::to_string(::getpid() % 100000);
    names_ = {"tvpe-" + tag + "-a", "tvpe-" + tag + "-b"};
    const std::string links[2] = {"tpa" + tag, "tpb" + tag};
    const std::string subnet = "10.232." + std::to_string(::getpid() % 250) + ".";
    addresses_ = {subnet + "1", subnet + "2"};
    for (const auto& n : names_) Ip({"netns", "del", QString::fromStdString(n)});
    if (!Ip({"netns", "add", QString::fromStdString(names_[0])})) return;
    made_ = true;
    ok_ = Ip({"netns", "add", QString::fromStdString(names_[1])}) &&
          Ip({"link", "add", QString::fromStdString(links[0]), "type", "veth", "peer", "name",
              QString::fromStdString(links[1])});
    for (int i = 0; ok_ && i < 2; ++i) {
      const QString ns = QString::fromStdString(names_[i]);
      const QString dev = QString::fromStdString(links[i]);
      ok_ = Ip({"link", "set", dev, "netns", ns}) &&
            Ip({"-n", ns, "addr", "add", QString::fromStdString(addresses_[i] + "/24"), "brd", "+",
                "dev", dev}) &&
            Ip({"-n", ns, "link", "set", "lo", "up"}) && Ip({"-n", ns, "link", "set", dev, "up"}) &&
            Ip({"-n", ns, "route", "add", "default", "dev", dev});
    }
    for (int i = 0; ok_ && i < 2; ++i) {
      fds_[i] = ::open(("/run/netns/" + names_[i]).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = fds_[i] >= 0;
    }
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = ok_ && home_ >= 0;
  }
  ~NamespacePair() {
    for (int fd : {fds_[0], fds_[1], home_})
      if (fd >= 0) ::close(fd);
    if (made_)
      for (const auto& n : names_) Ip({"netns", "del", QString::fromStdString(n)});
  }
  bool ok() const { return ok_; }
  int fd(int i) const { return fds_[i]; }
  int home() const { return home_; }
  const std::string& address(int i) const { return addresses_[i]; }

 private:
  std::array<std::string, 2> names_;
  std::array<std::string, 2> addresses_;
  std::array<int, 2> fds_{-1, -1};
  int home_ = -1;
  bool made_ = false;
  bool ok_ = false;
};

// The calling thread works in the namespace while the object lives; sockets made meanwhile
// stay in it.
class InNamespace {
 public:
  InNamespace(int target, int home) : home_(home) { entered_ = ::setns(target, CLONE_NEWNET) == 0; }
  ~InNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
  }
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

}  // namespace tavrel::client::testing
