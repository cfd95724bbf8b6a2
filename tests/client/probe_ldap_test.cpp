/*
 * Tests the Active Directory probe against a real slapd on the loopback loaded with a
 * domain-shaped LDIF, against a listener that never answers, and tests the filter escaping and
 * path helpers alone. FindProgram and Spawn locate and start slapadd and slapd, gathering their
 * output in one file, while FreePort and Accepts choose a port and poll it. Slapd writes its
 * configuration, loads the directory, then starts the server, retrying on other ports.
 * ActiveDirectoryProbe skips when slapd is absent. ProbeAs applies a settings block naming the
 * host and runs cInitADSI, and the tests compare the results and logged trace lines.
 */
#include "client/core/probe_ldap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/directory_probes.h"
#include "probe_fixture.h"

// Declared for posix_spawn, so each child gets this process's environment.
extern char** environ;

namespace tavrel::client {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::BlockBuilder;
using testing::ProbeFixture;

// Looks in the sbin folders first, then each PATH entry in order, and returns the first executable
// candidate, or an empty string when there is none.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> folders = {"/usr/sbin", "/usr/local/sbin", "/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    // The loop runs up to size inclusive so an empty last entry is split out too: "/bin:" gives
    // "/bin" and "". Empty entries are skipped below.
    for (std::size_t start = 0; start <= list.size();) {
      const auto end = std::min(list.find(':', start), list.size());
      folders.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Starts argv[0], which must be a full path since posix_spawn does not search PATH; returns -1 if
// the program cannot start.
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is the output file, opened to append, and its stderr is a copy of it, so
  // both land in the one file read back on failure.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete and then hear nothing.
class SilentServer {
 public:
  // Binds port 0 on the loopback so the kernel picks a port. If any step fails, port_ stays 0,
  // which callers check.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // listen with no accept: the kernel completes connections into the backlog of 8, and nothing
    // is ever sent back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port is free only when the socket closes, and another process may take it before it is used,
// hence the retries in Slapd. Returns 0 if bind fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Makes one connect attempt, true once something listens on the port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// A small directory in the shape of an Active Directory domain.
constexpr const char* kSchema = R"(
attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'tavrelAccount' SUP top AUXILIARY MAY sAMAccountName )
)";

// Bob has no displayName, so his full name is empty. J (Smith)* puts filter characters into an
// account name. dc=everybody is a group whose DN has neither CN nor OU.
constexpr const char* kDirectory = R"(dn: dc=corp,dc=example
objectClass: dcObject
objectClass: organization
dc: corp
o: Corp

dn: ou=People,dc=corp,dc=example
objectClass: organizationalUnit
ou: People

dn: ou=Groups,dc=corp,dc=example
objectClass: organizationalUnit
ou: Groups

dn: cn=Anna Berg,ou=People,dc=corp,dc=example
objectClass: inetOrgPerson
objectClass: tavrelAccount
cn: Anna Berg
sn: Berg
displayName: Anna Berg
sAMAccountName: anna

dn: cn=Bob Stone,ou=People,dc=corp,dc=example
objectClass: inetOrgPerson
objectClass: tavrelAccount
cn: Bob Stone
sn: Stone
sAMAccountName: bob

dn: cn=J (Smith)*,ou=People,dc=corp,dc=example
objectClass: inetOrgPerson
objectClass: tavrelAccount
cn: J (Smith)*
sn: Smith
displayName: J Smith
sAMAccountName: j(smith)*

dn: cn=Sales Staff,ou=Groups,dc=corp,dc=example
objectClass: groupOfNames
cn: Sales Staff
member: cn=Anna Berg,ou=People,dc=corp,dc=example

dn: cn=Everyone,ou=Groups,dc=corp,dc=example
objectClass: groupOfNames
cn: Everyone
member: cn=Anna Berg,ou=People,dc=corp,dc=example
member: cn=Bob Stone,ou=People,dc=corp,dc=example
member: cn=J (Smith)*,ou=People,dc=corp,dc=example

dn: cn=Smith Family,ou=Groups,dc=corp,dc=example
objectClass: groupOfNames
cn: Smith Family
member: cn=J (Smith)*,ou=People,dc=corp,dc=example

dn: dc=everybody,dc=corp,dc=example
objectClass: groupOfNames
objectClass: dcObject
dc: everybody
cn: everybody
member: cn=Anna Berg,ou=People,dc=corp,dc=example
)";

// slapd on 127.0.0.1, run as the current user from a folder of its own.
class Slapd {
 public:
  explicit Slapd(std::string folder) : folder_(std::move(folder)) {}
  ~Slapd() { Stop(); }
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Returns false, with the captured output in error, when slapadd fails or slapd starts on none
  // of five ports.
  bool Start(std::string& error) {
    std::filesystem::create_directories(folder_ + "/db");
    const std::string conf = folder_ + "/slapd.conf";
    {
      // The streams close at the end of this block, so both files are written out before slapadd
      // reads them.
      std::ofstream out(conf);
      for (const char* schema : {"core", "cosine", "inetorgperson"}) {
        out << "include /etc/ldap/schema/" << schema << ".schema\n";
      }
      out << kSchema;
      out << "pidfile " << folder_ << "/slapd.pid\nargsfile " << folder_ << "/slapd.args\n";
      // The mdb back end is loaded as a module only where its module file exists.
      if (std::filesystem::exists("/usr/lib/ldap/back_mdb.la")) out << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
      out << "database mdb\nmaxsize 10485760\nsuffix \"dc=corp,dc=example\"\ndirectory " << folder_ << "/db\n"
          << "access to * by * read\n";
      std::ofstream(folder_ + "/directory.ldif") << kDirectory;
    }
    const std::string output = folder_ + "/slapd.out";
    // slapadd loads the LDIF into the database folder before any server runs, and must exit with
    // status 0.
    const pid_t add = Spawn({FindProgram("slapadd"), "-f", conf, "-l", folder_ + "/directory.ldif"}, output);
    int status = 0;
    if (add < 0 || ::waitpid(add, &status, 0) != add || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "slapadd failed: " + testing::ReadFile(output);
      return false;
    }
    // The port is free when chosen; another process may take it first, so try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      // With -d the server stays in the foreground, so pid_ is its own process and waitpid and
      // kill reach it.
      pid_ = Spawn({FindProgram("slapd"), "-h", "ldap://127.0.0.1:" + std::to_string(port_) + "/", "-f", conf, "-d", "0"},
                   output);
      if (pid_ < 0) break;
      // Up to 200 polls 50 ms apart, about ten seconds. If slapd exits meanwhile, for instance
      // because the port was taken, the next attempt picks another port.
      for (int wait = 0; wait < 200; ++wait) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (Accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Ends a slapd that neither exited nor accepted before the next attempt; Stop does nothing
      // when pid_ is already -1.
      Stop();
    }
    error = "slapd did not start: " + testing::ReadFile(output);
    return false;
  }

  int port() const { return port_; }

 private:
  // Sends SIGTERM, then waits up to 100 times 50 ms, about five seconds, before SIGKILL and a
  // blocking wait. pid_ goes to -1 so the destructor's call does nothing more.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int wait = 0; wait < 100; ++wait) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class ActiveDirectoryProbe : public ProbeFixture {
 protected:
  void SetUp() override {
    if (FindProgram("slapd").empty() || FindProgram("slapadd").empty()) GTEST_SKIP() << "slapd is not installed";
    slapd_ = std::make_unique<Slapd>(dir_.File("slapd"));
    std::string error;
    ASSERT_TRUE(slapd_->Start(error)) << error;
    host_ = "127.0.0.1:" + std::to_string(slapd_->port());
  }

  // Applies a settings block carrying host_ and resets results_, so each call starts empty while
  // the log keeps growing across calls.
  void ProbeAs(const std::string& account) {
    ApplyBlock(BlockBuilder().Bool(903, true).Text(902, host_));
    scripted_.user = account;
    results_ = {};
    Probes(SystemDirectoryLayers()).cInitADSI();
  }
  std::string Path(const std::string& provider, const std::string& dn) const {
    return provider + "://" + host_ + "/" + dn;
  }

  std::unique_ptr<Slapd> slapd_;
  std::string host_;
};

TEST_F(ActiveDirectoryProbe, FindsTheUserAndItsGroupsOnTheDirectoryAndTheGlobalCatalog) {
  ProbeAs("anna");
  const std::string dn = "cn=Anna Berg,ou=People,dc=corp,dc=example";
  EXPECT_TRUE(results_.ADSIDetected);
  EXPECT_EQ(results_.ADSIFullName, "Anna Berg");
  // A group whose path has no "CN=" or "OU=" gives an empty name, collected once.
  EXPECT_THAT(results_.ADSIGroups, UnorderedElementsAre("Sales Staff.Groups", "Everyone.Groups", ""));
  // The user path is found through LDAP and then through GC; the full name line appears only for
  // the first, since it was found there.
  EXPECT_THAT(Lines(), ElementsAre("ADSI: Control panel enabled.", "ADSI: Network available.",
                                   "ADSI: Hosts specified are " + host_,
                                   "ADSI: User path for " + host_ + " detected as " + Path("LDAP", dn),
                                   "ADSI: Full name for " + Path("LDAP", dn) + " detected as Anna Berg",
                                   "ADSI: Groups detected for " + Path("LDAP", dn) + " is 3",
                                   "ADSI: User path for " + host_ + " detected as " + Path("GC", dn),
                                   "ADSI: Groups detected for " + Path("GC", dn) + " is 3"));
}

TEST_F(ActiveDirectoryProbe, AccountNamesAreMatchedLiterally) {
  struct Case {
    std::string account;
    std::string dn;  // empty: nobody
    std::string full_name;
    std::vector<std::string> groups;
  };
  // BOB finds bob because sAMAccountName compares ignoring case. The accounts made of filter
  // characters find nobody, since those characters are escaped before the search.
  const std::vector<Case> cases = {
      {"j(smith)*", "cn=J (Smith)*,ou=People,dc=corp,dc=example", "J Smith", {"Everyone.Groups", "Smith Family.Groups"}},
      {"BOB", "cn=Bob Stone,ou=People,dc=corp,dc=example", "", {"Everyone.Groups"}},
      {"*", "", "", {}},
      {"ann*", "", "", {}},
      {"anna)(sAMAccountName=bob", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    // The log grows across cases, so each case counts from the line total taken before its probe;
    // the fourth line after that is the first user path result.
    const std::size_t before = Lines().size();
    ProbeAs(c.account);
    EXPECT_EQ(results_.ADSIDetected, !c.dn.empty());
    EXPECT_EQ(results_.ADSIFullName, c.full_name);
    EXPECT_THAT(results_.ADSIGroups, UnorderedElementsAreArray(c.groups));
    const auto lines = Lines();
    if (c.dn.empty()) {
      // Two failures: one through LDAP, then one through the global catalog.
      EXPECT_EQ(lines.at(before + 3), "ADSI: Unable to query the user path for " + host_);
      EXPECT_EQ(lines.at(before + 4), "ADSI: Unable to query the user path for " + host_);
    } else {
      EXPECT_EQ(lines.at(before + 3), "ADSI: User path for " + host_ + " detected as " + Path("LDAP", c.dn));
    }
    // Bob has no displayName, so both providers report no full name.
    if (!c.dn.empty() && c.full_name.empty()) {
      // Asked again on the global catalog, since the first query found none.
      EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                           "ADSI: User fullname property not set"),
                2);
    }
  }
}

TEST_F(ProbeFixture, SilentDirectoryServerStaysWithinTheTimeOut) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  ApplyBlock(BlockBuilder().Bool(903, true).Text(902, host));
  const auto timeout = std::chrono::milliseconds(1000);
  DirectoryProbes& probes = Probes(SystemDirectoryLayers(timeout));

  // Times the probe alone: a connection that completes but is never answered makes it wait out its
  // whole time-out.
  const auto start = std::chrono::steady_clock::now();
  probes.cIsADSIAvailable();
  const auto waited = std::chrono::steady_clock::now() - start;

  // Leaves a little slack below the time-out.
  EXPECT_GE(waited, timeout - std::chrono::milliseconds(50));
  // Bounded by the probe's time-out, with room for a loaded machine.
  EXPECT_LT(waited, timeout + std::chrono::seconds(3));
  // Neither provider reaches a user path, so nothing is detected.
  EXPECT_FALSE(results_.ADSIDetected);
  EXPECT_THAT(Lines(), ElementsAre("ADSI: Control panel enabled.", "ADSI: Network available.",
                                   "ADSI: Hosts specified are " + host,
                                   "ADSI: Unable to query the user path for " + host,
                                   "ADSI: Unable to query the user path for " + host));
}

TEST(LdapDirectory, FilterValuesAreEscaped) {
  // Each special byte becomes a backslash and two hex digits, NUL included. The NUL case is built
  // with length 5, since a plain literal would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anna", "anna"},
      {"a*", "a\\2A"},
      {"(x)", "\\28x\\29"},
      {"back\\slash", "back\\5Cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"*)(objectClass=*", "\\2A\\29\\28objectClass=\\2A"},
  };
  for (const auto& [value, escaped] : cases) EXPECT_EQ(EscapeFilterValue(value), escaped) << value;
}

TEST(LdapDirectory, PathsCarryProviderHostAndDN) {
  // A slash in the DN is escaped with a backslash inside the path, and ParseDirectoryPath restores
  // it.
  const std::string path = MakeDirectoryPath("LDAP", "dc1:389", "cn=A/B,dc=corp");
  EXPECT_EQ(path, "LDAP://dc1:389/cn=A\\/B,dc=corp");
  const auto parts = ParseDirectoryPath(path);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->provider, "LDAP");
  EXPECT_EQ(parts->host, "dc1:389");
  EXPECT_EQ(parts->dn, "cn=A/B,dc=corp");
  // Each lacks a provider, a host or a DN, and none parses.
  for (const char* bad : {"", "LDAP:", "LDAP://", "LDAP://host", "://host/dc=x", "LDAP:///dc=x"}) {
    EXPECT_FALSE(ParseDirectoryPath(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavrel::client
