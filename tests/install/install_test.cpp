// The installed tree as a site has it: the packages' components installed below a private root
// (DESTDIR), the client and console packages' postinst run over it as an upgrade from the
// earlier layout (program folders below /opt, the client's group-writable), and two throw-away
// local users (made here, so run as root; skipped otherwise) working
// against one real server: neither can create a file in a program folder, each keeps tables and
// logs of their own in their data folder, the wizard's location reaches that user's client, the
// console saves its servers and logs on under a keyed cipher, and no installed program resolves a
// library from a folder a user can write.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "client/core/client_run_state.h"
#include "client/core/identity_table.h"
#include "client/core/loopback_control.h"
#include "client/core/personal_tables.h"
#include "platform/user_channel.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "protocol/viewer_channel.h"
#include "protocol/string_cipher.h"
#include "server/store/data_tables.h"
#include "server/store/table_rows.h"
#include "tests/server_life/life_test_support.h"
#include "tests/peer/test_client.h"
#include "tests/support/as_user.h"
#include "tests/support/local_attacks.h"
#include "tests/support/loopback.h"
#include "tests/support/xvfb_display.h"

namespace tavrel::install_test {
namespace {

namespace fs = std::filesystem;
namespace life = server::life_test;
using namespace std::chrono_literals;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// A program's output and exit code.
struct Output {
  int code = -1;
  std::string text;
};

std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Output RunCommand(const std::vector<std::string>& words, const std::string& environment = {}) {
  std::string line = environment;
  for (const std::string& w : words) line += " " + Quoted(w);
  line += " 2>&1";
  Output out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
    const int status = ::pclose(pipe);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

// A local account made for the test and removed after it, with a private home of its own.
class LocalUser {
 public:
  LocalUser(const std::string& name, const fs::path& home) : name_(name), home_(home) {
    made_ = RunCommand({"useradd", "--no-create-home", "--home-dir", home.string(), "--shell", "/bin/sh", "--user-group",
                 name}).code == 0;
    if (!made_) return;
    const passwd* account = ::getpwnam(name.c_str());
    if (account == nullptr) return;
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    fs::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), uid_, gid_), 0);
    EXPECT_EQ(::chmod(home.c_str(), 0700), 0);
  }
  ~LocalUser() {
    if (made_) RunCommand({"userdel", name_});
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool made() const { return made_ && uid_ != 0; }
  const std::string& name() const { return name_; }
  const fs::path& home() const { return home_; }
  uid_t uid() const { return uid_; }
  fs::path data(const std::string& program) const { return home_ / ".local/share/Corvane" / program; }

  // The environment of a fresh login of this user, then `more`.
  std::map<std::string, std::string> Environment(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> env{{"HOME", home_.string()},
                                           {"USER", name_},
                                           {"LOGNAME", name_},
                                           {"TMPDIR", (home_ / "tmp").string()},
                                           {"XDG_CONFIG_HOME", ""},
                                           {"XDG_DATA_HOME", ""},
                                           {"XDG_RUNTIME_DIR", ""},
                                           {"LD_LIBRARY_PATH", ""},
                                           {"QT_QPA_PLATFORM", "offscreen"},
                                           {platform::kLockDirVariable, (home_ / "locks").string()}};
    for (auto& [k, v] : more) env[k] = v;
    return env;
  }
  std::string EnvText(const std::map<std::string, std::string>& more = {}) const {
    std::string text = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR -u LD_LIBRARY_PATH";
    for (const auto& [k, v] : Environment(more))
      if (!v.empty()) text += " " + Quoted(k + "=" + v);
    return text;
  }
  // The words that run a program as this user, with its groups.
  std::vector<std::string> As(std::vector<std::string> words) const {
    std::vector<std::string> all{kSetpriv, "--reuid=" + name_, "--regid=" + name_, "--init-groups"};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }
  // A long-running program as this user.
  life::ChildProcess::Options Process(std::vector<std::string> words, const fs::path& err,
                                      std::map<std::string, std::string> more = {}) const {
    life::ChildProcess::Options options;
    auto all = As(std::move(words));
    options.program = all.front();
    options.arguments.assign(all.begin() + 1, all.end());
    options.environment = Environment(std::move(more));
    options.stderr_path = err.string();
    return options;
  }

 private:
  std::string name_;
  fs::path home_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

std::string RandomSuffix() {
  std::random_device random;
  return std::to_string(random() % 1000000);
}

std::vector<fs::path> FoldersBelow(const fs::path& root) {
  std::vector<fs::path> folders{root};
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  return folders;
}

std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files.insert(entry.path().string());
  return files;
}

bool IsElf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) == "\177ELF";
}

// True when no one but root may write the folder, nor any folder above it up to `top`.
bool OnlyRootWrites(fs::path folder, const fs::path& top) {
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (folder == top || folder == folder.root_path()) return true;
    folder = folder.parent_path();
  }
}

std::string UidOf(const fs::path& data) {
  LogWriter log(fs::temp_directory_path() / "identity-read.log", "");
  client::PersonalTables tables(log);
  client::ClientRunState run;
  run.ProgramFolder = data.string() + "/";
  client::IdentityTable identity(tables, run);
  if (!identity.CreateTDIdentity(identity.path())) return {};
  identity.RefreshTDIdentity();
  return run.OwnUID;
}

class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making local users needs root";
    if (!fs::exists(kSetpriv) || RunCommand({"sh", "-c", "command -v useradd userdel"}).code != 0)
      GTEST_SKIP() << "setpriv, useradd or userdel is not installed";
    // The users run the test's drivers from the build tree.
    const Output reach = RunCommand({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x",
                                     TAVREL_CONSOLE_DRIVER});
    if (reach.code != 0) GTEST_SKIP() << "the build tree is out of other users' reach";
    // The private folder is reachable by others: the users reach the installed tree through it.
    const char* top = std::getenv("TAVREL_TEST_PRIVATE_FOLDER");
    ASSERT_NE(top, nullptr);
    base_ = fs::path(top) / "install";
    fs::create_directories(base_);
    ::chmod(base_.c_str(), 0755);
    root_ = base_ / "root";
    root_home_ = base_ / "home-root";
    kept_ = Below(root_, "/var/lib/tavrel/client-files");
    programs_ = Below(root_, TAVREL_PROGRAM_ROOT);
    client_ = programs_ / "client";
    console_ = programs_ / "console";
    old_ = Below(root_, TAVREL_OLD_PROGRAM_ROOT);
    // What an earlier version's folders keep once dpkg removed its files from them: in the
    // client's, group-writable, a file a user planted, root's log and root's own sound; in the
    // console's, root's servers.
    fs::create_directories(old_ / "client");
    fs::create_directories(old_ / "console");
    ::chmod((old_ / "client").c_str(), 03777);
    std::ofstream(old_ / "client/TavrelVC") << "#!/bin/sh\n";
    ASSERT_EQ(::chown((old_ / "client/TavrelVC").c_str(), 65534, 65534), 0);
    std::ofstream(old_ / "client/Tavrel.log") << "root's run\n";
    ::chmod((old_ / "client/Tavrel.log").c_str(), 0666);
    std::ofstream(old_ / "client/ONLINE.WAV") << "root's own sound";
    std::ofstream(old_ / "console/MyServers") << "root's servers";
    for (const char* component : {"client", "server", "console"}) {
      const Output out = RunCommand({TAVREL_CMAKE, "--install", TAVREL_BUILD_FOLDER, "--component", component},
                             "DESTDIR=" + Quoted(root_.string()));
      ASSERT_EQ(out.code, 0) << out.text;
    }
    // The package's folders as dpkg makes them, root's and 0755; the old ones as they were.
    for (const fs::path& folder : FoldersBelow(root_))
      if (!folder.string().starts_with(old_.string())) ::chmod(folder.c_str(), 0755);
    // What root's console of an earlier version of this layout kept beside it.
    std::ofstream(console_ / "TavrelCon.log") << "root's console log";
    for (const char* script : {TAVREL_CLIENT_POSTINST, TAVREL_CONSOLE_POSTINST}) {
      const Output post = RunPackageScript(script, "configure");
      ASSERT_EQ(post.code, 0) << post.text;
      postinst_text_ += post.text;
    }
  }

  static fs::path Below(const fs::path& root, const std::string& path) { return root / fs::path(path).relative_path(); }

  // A client package's maintainer script, on this tree instead of the system's, leaving the
  // host's units alone.
  Output RunPackageScript(const std::string& path, const std::string& action) const {
    std::ifstream script_in(path);
    std::string script((std::istreambuf_iterator<char>(script_in)), {});
    if (script.empty()) return {1, "no script " + path};
    for (const auto& [from, to] : {std::pair<std::string, std::string>{TAVREL_OLD_PROGRAM_ROOT, old_.string()},
                                   {TAVREL_PROGRAM_ROOT, programs_.string()},
                                   {"/var/lib/tavrel", Below(root_, "/var/lib/tavrel").string()},
                                   {"getent passwd root", "echo root:x:0:0:root:" + root_home_.string() + ":/bin/sh"},
                                   {"deb-systemd-helper", "true"},
                                   {"deb-systemd-invoke", "true"},
                                   {"systemctl", "true"}}) {
      for (std::size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size())
        script.replace(at, from.size(), to);
    }
    const fs::path copy = base_ / fs::path(path).filename();
    std::ofstream(copy) << script;
    return RunCommand({"sh", copy.string(), action});
  }

  // Root's data folder for a program, in the home the package scripts take for root's.
  fs::path RootData(const std::string& program) const { return root_home_ / ".local/share/Corvane" / program; }

  fs::path base_, root_, kept_, programs_, client_, console_, old_, root_home_;
  std::string postinst_text_;
};

TEST_F(InstalledTree, TwoUsersAndRootKeepTheirOwnFilesAndNoUserCanPlantAnything) {
  // The upgrade moved root's files beside the programs, the planted file out of reach, and kept
  // what it could not move without replacing a file of the package.
  SCOPED_TRACE(postinst_text_);
  struct stat st {};
  ASSERT_EQ(::stat(client_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(client_ / "TavrelVC"));
  EXPECT_TRUE(fs::exists(kept_ / "nobody/TavrelVC"));
  // Root's log and servers go to root's data folder, where root's programs look for them.
  EXPECT_FALSE(fs::exists(client_ / "Tavrel.log"));
  ASSERT_EQ(::stat((RootData("Tavrel") / "Tavrel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "root's own file moves, writable by root only";
  EXPECT_EQ(life::ReadFile(RootData("Tavrel") / "Tavrel.log"), "root's run\n");
  ASSERT_EQ(::stat(RootData("Tavrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(life::ReadFile(old_ / "client/ONLINE.WAV"), "root's own sound");
  EXPECT_NE(life::ReadFile(client_ / "ONLINE.WAV"), "root's own sound") << "the package's file stays";
  EXPECT_TRUE(fs::exists(client_ / "Tavrel.html")) << "the help is the package's too";
  EXPECT_NE(postinst_text_.find("kept " + (old_ / "client/ONLINE.WAV").string()), std::string::npos);
  EXPECT_EQ(life::ReadFile(RootData("TavrelCon") / "MyServers"), "root's servers");
  EXPECT_FALSE(fs::exists(console_ / "MyServers"));
  EXPECT_EQ(life::ReadFile(RootData("TavrelCon") / "TavrelCon.log"), "root's console log")
      << "what an earlier version of this layout kept beside the console";
  EXPECT_FALSE(fs::exists(console_ / "TavrelCon.log"));
  EXPECT_FALSE(fs::exists(old_ / "console")) << "an emptied folder goes";
  const fs::path console_folder = console_;
  ASSERT_TRUE(fs::exists(client_ / "TavrelHeadless"));
  ASSERT_TRUE(fs::exists(console_folder / "TavrelCon"));
  // Each program's command starts it in its folder.
  const fs::path command = Below(root_, TAVREL_INSTALL_BINDIR) / "TavrelHeadless";
  EXPECT_EQ(life::ReadFile(command),
            "#!/bin/sh\nexec " + (fs::path(TAVREL_PROGRAM_ROOT) / "client/TavrelHeadless").string() + " \"$@\"\n");
  for (const char* program : {"Tavrel", "TavrelWiz", "TavrelRem", "TavrelCP", "TavrelCon", "TavrelS", "TavrelSWiz"})
    EXPECT_EQ(::access((Below(root_, TAVREL_INSTALL_BINDIR) / program).c_str(), X_OK), 0) << program;

  const std::string suffix = RandomSuffix();
  LocalUser anna("tvanna" + suffix, base_ / "home-anna");
  LocalUser bert("tvbert" + suffix, base_ / "home-bert");
  ASSERT_TRUE(anna.made() && bert.made()) << "useradd failed";
  for (const LocalUser* u : {&anna, &bert}) {
    for (const char* sub : {"tmp", "locks"}) {
      fs::create_directories(u->home() / sub);
      ASSERT_EQ(::chown((u->home() / sub).c_str(), u->uid(), u->uid()), 0);
    }
  }

  // The server, keyed cipher, on ports of its own.
  life::TempFolder data("tavrel-install-data");
  life::TempFolder locks("tavrel-install-locks");
  life::ReservedPort client_port, console_port;
  life::WriteSettings(data.path(), [&](store::ServerSettings& s) {
    life::UseEphemeralPorts(s);
    s.PortSCOND = std::to_string(client_port.port());
    s.PortSREMD = std::to_string(console_port.port());
    s.Encrypt = 104;
  });
  // A console on the server's machine that runs as neither root nor the server's user logs on
  // with an account.
  {
    store::ServerTables tables(data.path(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDAccount());
    store::DataTables rows(tables);
    const std::vector<store::AccountRow> accounts{{"boss", cEncryptString("right"), true, false}};
    ASSERT_TRUE(rows.cSaveTDAccounts(accounts));
    tables.CloseSharedTables();
  }
  life::ChildProcess server(life::ServerProcess(TAVREL_SERVER_PROGRAM, data, locks));
  const auto log = [&] { return life::LogTexts(data / "TavrelS.log"); };
  ASSERT_TRUE(life::WaitUntil([&] { return life::Count(log(), "Tavrel Server has started.") == 1 || !server.running(); }));
  ASSERT_TRUE(server.running()) << life::ReadFile(data / "stderr");
  const std::string client_address = "127.0.0.1:" + std::to_string(client_port.port());
  const std::string console_address = "127.0.0.1:" + std::to_string(console_port.port());

  const std::set<std::string> installed = FilesBelow(programs_);
  std::vector<std::string> folders;
  for (const fs::path& f : FoldersBelow(root_)) folders.push_back(f.string());

  std::vector<std::unique_ptr<life::ChildProcess>> clients;
  for (const LocalUser* u : {&anna, &bert}) {
    SCOPED_TRACE(u->name());
    // No program folder takes a new file, a folder or a replaced program.
    std::vector<std::string> probe{"sh", "-c",
                                   "for d in \"$@\"; do touch \"$d/planted\" 2>/dev/null && echo \"$d\"; "
                                   "mkdir \"$d/planted.d\" 2>/dev/null && echo \"$d\"; done; "
                                   "mv -f \"$0\" \"$0.moved\" 2>/dev/null && echo moved; true",
                                   (client_ / "TavrelWiz").string()};
    probe.insert(probe.end(), folders.begin(), folders.end());
    const Output planted = RunCommand(u->As(probe));
    EXPECT_EQ(planted.code, 0);
    EXPECT_EQ(planted.text, "");

    // Anna's wizard saves the server's location where her client reads it; Bert, without a
    // display, gives his client the server on its command line, as the README shows.
    std::vector<std::string> client{(client_ / "TavrelHeadless").string(), "/SUPPRESS"};
    if (u == &anna) {
      const Output wizard = RunCommand(u->As({TAVREL_WIZARD_DRIVER, client_.string(), client_address}), u->EnvText());
      EXPECT_EQ(wizard.code, 0) << wizard.text;
      EXPECT_TRUE(fs::exists(u->data("Tavrel") / "MyLocations"));
    } else {
      client.push_back("/SETSERVER=" + client_address);
    }

    // The installed client logs on with it.
    clients.push_back(std::make_unique<life::ChildProcess>(
        u->Process(client, base_ / (u->name() + ".stderr"),
                   {{"TAVREL_CONTROL_PORT", std::to_string(test_support::FreeUdpPort())}, {"DISPLAY", ""}})));
  }
  // Each client is a user of its own to the server (the machine's name is both identities).
  const auto created = [&] {
    int n = 0;
    for (const std::string& line : log()) n += line.ends_with(" new user created.");
    return n;
  };
  EXPECT_TRUE(life::WaitUntil([&] { return created() == 2; }, 60s))
      << life::ReadFile(data / "TavrelS.log") << life::ReadFile((base_ / (anna.name() + ".stderr")).string())
      << life::ReadFile((base_ / (bert.name() + ".stderr")).string());

  // Each has tables of their own, which the other cannot read.
  for (const LocalUser* u : {&anna, &bert}) {
    SCOPED_TRACE(u->name());
    const fs::path own = u->data("Tavrel");
    for (const char* table : {"MyIdentity", "MyLocations", "MyHistory", "MyShortcuts"}) {
      struct stat file {};
      EXPECT_EQ(::stat((own / table).c_str(), &file), 0) << table;
      EXPECT_EQ(file.st_uid, u->uid()) << table;
    }
    const LocalUser& other = u == &anna ? bert : anna;
    const Output peek = RunCommand(other.As({"cat", (own / "MyIdentity").string()}));
    EXPECT_NE(peek.code, 0) << "read by " << other.name();
  }
  EXPECT_NE(UidOf(anna.data("Tavrel")), UidOf(bert.data("Tavrel")));
  for (auto& c : clients) {
    EXPECT_TRUE(c->Signal(SIGTERM));
    EXPECT_TRUE(c->Wait(30s).has_value());
  }

  // The console: its servers and key in the user's folder, logged on under the keyed cipher.
  for (const LocalUser* u : {&anna, &bert}) {
    SCOPED_TRACE(u->name());
    const Output console = RunCommand(u->As({TAVREL_CONSOLE_DRIVER, console_folder.string(), console_address, "boss", "right"}), u->EnvText());
    EXPECT_EQ(console.code, 0) << console.text << life::ReadFile((u->data("TavrelCon") / "TavrelCon.log").string());
    for (const char* file : {"MyServers", "MyCertificate"}) {
      struct stat st_file {};
      EXPECT_EQ(::stat((u->data("TavrelCon") / file).c_str(), &st_file), 0) << file;
      EXPECT_EQ(st_file.st_uid, u->uid()) << file;
    }
  }
  // Root, who administers without accounts this way, keeps its files in its own data folder as
  // every user does, though it may write the program folders.
  {
    for (const char* sub : {"tmp", "locks"}) fs::create_directories(root_home_ / sub);
    const std::map<std::string, std::string> as_root{{"HOME", root_home_.string()},
                                                      {"TMPDIR", (root_home_ / "tmp").string()},
                                                      {"XDG_CONFIG_HOME", ""},
                                                      {"XDG_DATA_HOME", ""},
                                                      {"XDG_RUNTIME_DIR", ""},
                                                      {"QT_QPA_PLATFORM", "offscreen"},
                                                      {platform::kLockDirVariable, (root_home_ / "locks").string()}};
    std::string env = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR";
    for (const auto& [k, v] : as_root)
      if (!v.empty()) env += " " + Quoted(k + "=" + v);
    const Output wizard = RunCommand({TAVREL_WIZARD_DRIVER, client_.string(), client_address}, env);
    EXPECT_EQ(wizard.code, 0) << wizard.text;
    EXPECT_TRUE(fs::exists(RootData("Tavrel") / "MyLocations"));
    const Output console = RunCommand({TAVREL_CONSOLE_DRIVER, console_folder.string(), console_address, "boss", "right"}, env);
    EXPECT_EQ(console.code, 0) << console.text;
    EXPECT_TRUE(fs::exists(RootData("TavrelCon") / "MyServers"));
    EXPECT_NE(life::ReadFile(RootData("TavrelCon") / "TavrelCon.log").find("root's console log"), std::string::npos);
    life::ChildProcess::Options options;
    options.program = (client_ / "TavrelHeadless").string();
    options.arguments = {"/SUPPRESS"};
    options.environment = as_root;
    options.environment["TAVREL_CONTROL_PORT"] = std::to_string(test_support::FreeUdpPort());
    options.environment["DISPLAY"] = "";
    options.stderr_path = (base_ / "root.stderr").string();
    life::ChildProcess client(options);
    EXPECT_TRUE(life::WaitUntil([&] { return created() == 3; }, 60s))
        << life::ReadFile(data / "TavrelS.log") << life::ReadFile(base_ / "root.stderr");
    EXPECT_TRUE(client.Signal(SIGTERM));
    EXPECT_TRUE(client.Wait(30s).has_value());
    for (const char* file : {"Tavrel.log", "MyIdentity", "MyHistory"})
      EXPECT_TRUE(fs::exists(RootData("Tavrel") / file)) << file;
  }
  EXPECT_EQ(FilesBelow(programs_), installed) << "a file appeared in a program folder";

  // No installed program's run path reaches a folder anyone but root may write, and a library
  // planted where a user may write is never taken.
  const fs::path plant = anna.home() / "plant";
  fs::create_directories(plant);
  for (const char* lib : {"libXss.so.1", "libtavrelsdk.so.1", "libQt6Core.so.6"})
    std::ofstream(plant / lib) << "planted";
  if (fs::exists("/usr/lib/x86_64-linux-gnu/libXss.so.1"))
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libXss.so.1", plant / "libXss.so.1", fs::copy_options::overwrite_existing);
  RunCommand({"chown", "-R", anna.name(), plant.string()});
  int programs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file() || entry.is_symlink() || !IsElf(entry.path())) continue;
    SCOPED_TRACE(entry.path().string());
    const Output dynamic = RunCommand({"readelf", "-d", entry.path().string()});
    std::istringstream lines(dynamic.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos) continue;
      const auto open = line.find('['), close = line.rfind(']');
      std::stringstream paths(line.substr(open + 1, close - open - 1));
      for (std::string path; std::getline(paths, path, ':');) {
        if (path.starts_with("$ORIGIN")) path = entry.path().parent_path().string() + path.substr(7);
        EXPECT_TRUE(!path.empty() && path.front() == '/' && OnlyRootWrites(path, root_)) << "run path " << path;
      }
    }
    const std::string name = entry.path().filename().string();
    const bool library = name.ends_with(".so") || name.find(".so.") != std::string::npos;
    if (library || (fs::status(entry.path()).permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    ++programs;
    // What the loader resolves for the user, started in the folder of planted libraries.
    const Output trace = RunCommand(anna.As({"sh", "-c", "cd \"$1\" && LD_TRACE_LOADED_OBJECTS=1 \"$0\"", entry.path().string(),
                                      plant.string()}),
                             anna.EnvText({{"LD_LIBRARY_PATH", ""}}));
    EXPECT_EQ(trace.text.find(plant.string()), std::string::npos) << trace.text;
    EXPECT_EQ(trace.text.find(anna.home().string()), std::string::npos) << trace.text;
  }
  EXPECT_GE(programs, 8);

  EXPECT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
}

// The installed programs as another local user (Bert) meets them. His copy of the installed server
// on the client port root's server is set to is no server of root's: root's start names it and
// waits, and serves the port once it is gone. Anna's installed client neither closes nor obeys
// control records Bert sends from a port Anna holds, her lock and channel are beyond his reach,
// and a fallback folder he made first for her is refused with a line. Listening on the viewer
// port, he gets the server's lines with UIDs hidden; dialling its channel, nothing; root, who may
// read the log, has them whole there.
TEST_F(InstalledTree, AnotherUserNeitherStopsNorDrivesNorStandsInForTheInstalledPrograms) {
  const fs::path server_program = programs_ / "server/TavrelS";
  ASSERT_TRUE(fs::exists(server_program));
  const std::string suffix = RandomSuffix();
  LocalUser anna("tvanna" + suffix, base_ / "home-anna");
  LocalUser bert("tvbert" + suffix, base_ / "home-bert");
  ASSERT_TRUE(anna.made() && bert.made()) << "useradd failed";
  for (const LocalUser* u : {&anna, &bert}) {
    for (const char* sub : {"tmp", "run", "data"}) {
      fs::create_directories(u->home() / sub);
      ASSERT_EQ(::chown((u->home() / sub).c_str(), u->uid(), u->uid()), 0);
      ::chmod((u->home() / sub).c_str(), 0700);
    }
  }
  test_support::ReservedPort reserved;
  const std::string port = std::to_string(reserved.port());
  const int viewer_port = test_support::FreeUdpPort();
  const auto write_settings = [&](const std::string& folder, int viewer) {
    life::WriteSettings(folder, [&](store::ServerSettings& s) {
      life::UseEphemeralPorts(s);
      s.PortSCOND = port;
      s.PortSUDP = std::to_string(viewer);
    });
  };
  write_settings((bert.home() / "data").string(), test_support::FreeUdpPort());
  RunCommand({"chown", "-R", bert.name(), (bert.home() / "data").string()});
  const auto started = [](const fs::path& log) {
    return life::WaitUntil([&] { return life::Count(life::LogTexts(log), "Tavrel Server has started.") == 1; });
  };

  // Bert's copy first; then root's server, with Bert already listening on its viewer port.
  life::ChildProcess copy(bert.Process({server_program.string(), "/DATA=" + (bert.home() / "data").string()},
                                       base_ / "bert-server.stderr", {{"NOTIFY_SOCKET", ""}}));
  ASSERT_TRUE(started(bert.home() / "data/TavrelS.log")) << life::ReadFile(base_ / "bert-server.stderr");
  int listening[2];
  ASSERT_EQ(::pipe(listening), 0);
  std::optional<std::string> overheard;
  std::jthread listener([&] {
    overheard = test_support::AsUser(bert.uid(), [&] {
      const int fd = test_support::SharedUdpSocket(static_cast<std::uint16_t>(viewer_port), htonl(INADDR_LOOPBACK));
      if (fd < 0) return std::string("no bind");
      (void)!::write(listening[1], "r", 1);
      std::string lines, datagram(70000, '\0');
      for (pollfd wait{fd, POLLIN, 0}; ::poll(&wait, 1, 10000) > 0;) {
        const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
        if (n > static_cast<ssize_t>(kUniqueIdLength)) lines.append(datagram, 0, static_cast<std::size_t>(n)) += '\n';
        if (lines.find("while online from") != std::string::npos) break;
      }
      return lines;
    });
  });
  char got = 0;
  const bool bound = ::read(listening[0], &got, 1) == 1;
  ::close(listening[0]);
  ::close(listening[1]);
  ASSERT_TRUE(bound);
  life::TempFolder data("tavrel-install-data"), locks("tavrel-install-locks");
  write_settings(data.path(), viewer_port);
  life::ChildProcess server(life::ServerProcess(server_program, data, locks));
  const auto log = [&] { return life::LogTexts(data / "TavrelS.log"); };
  ASSERT_TRUE(life::WaitUntil([&] {
    return life::Count(log(), "Tavrel Server has started. Waiting for port " + port + " (clients).") == 1 ||
           !server.running();
  })) << life::ReadFile(data / "stderr");
  EXPECT_EQ(life::Count(log(), "Tavrel Server waits for port " + port + " (clients), which TavrelS (process " +
                                   std::to_string(copy.pid()) + ") holds."),
            1)
      << life::ReadFile(data / "TavrelS.log");
  EXPECT_TRUE(copy.Signal(SIGTERM));
  EXPECT_TRUE(copy.Wait(30s).has_value());
  ASSERT_TRUE(life::WaitUntil([&] {
    return life::Count(log(), "Tavrel Server enabled connection socket handler on port " + port + ".") == 1;
  })) << life::ReadFile(data / "TavrelS.log");
  bool nobody = false;
  auto channel = platform::ConnectChannel(ViewerChannelAddress(viewer_port), nobody);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->second.uid, 0u);
  EXPECT_EQ(test_support::AsUser(bert.uid(), [&] {
              bool none = false;
              auto theirs = platform::ConnectChannel(ViewerChannelAddress(viewer_port), none);
              char byte = 0;
              return theirs && ::recv(theirs->first.fd(), &byte, 1, 0) == 0 ? std::string("closed") : std::string("?");
            }),
            "closed");

  // Anna's installed client, its lock and channel in her runtime folder.
  const std::uint16_t control_port = test_support::FreeUdpPort();
  const std::map<std::string, std::string> annas{{"TAVREL_CONTROL_PORT", std::to_string(control_port)},
                                                  {"DISPLAY", ""},
                                                  {platform::kLockDirVariable, ""},
                                                  {"XDG_RUNTIME_DIR", (anna.home() / "run").string()}};
  const fs::path installed_client = client_ / "TavrelHeadless";
  life::ChildProcess client(anna.Process({installed_client.string(), "/SUPPRESS", "/SETSERVER=127.0.0.1:" + port},
                                         base_ / "anna.stderr", annas));
  ASSERT_TRUE(life::WaitUntil([&] {
    for (const std::string& line : log())
      if (line.ends_with(" new user created.")) return true;
    return false;
  })) << life::ReadFile(base_ / "anna.stderr");
  // A socket of Anna's on every address, bound as her peer receivers once were.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::setgid(anna.uid()) != 0 || ::setuid(anna.uid()) != 0) ::_exit(1);
    const std::uint16_t shared = test_support::BoundPort(test_support::SharedUdpSocket(0, htonl(INADDR_ANY)));
    (void)!::write(held[1], &shared, sizeof shared);
    ::pause();
    ::_exit(0);
  }
  std::uint16_t shared_port = 0;
  ASSERT_EQ(::read(held[0], &shared_port, sizeof shared_port), static_cast<ssize_t>(sizeof shared_port));
  TaggedRecord macro = TaggedRecord::WithMessage(client::kMacroLink);
  macro.AddString(client::kTagMacroId, "Lunch");
  const auto attacked = test_support::AsUser(bert.uid(), [&]() -> std::string {
    const int fd = test_support::SharedUdpSocket(shared_port, htonl(INADDR_LOOPBACK));
    if (fd < 0 || !test_support::SendControlRecords(fd, control_port,
                                                     {macro, TaggedRecord::WithMessage(client::kUnloadExisting)}))
      return "not sent";
    ::close(fd);
    platform::NamedLock lock;
    if (lock.AcquireFile((anna.home() / "run/TavrelOneInstance.lock").string()) !=
        platform::NamedLock::Result::kUnavailable)
      return "held the lock";
    platform::UserChannelListener taken;
    if (taken.Listen((anna.home() / "run/tavrel-control-1").string())) return "took a name";
    return "";
  });
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(attacked, "");
  const Output own_macro = RunCommand(anna.As({installed_client.string(), "/MACRO=Tea"}), anna.EnvText(annas));
  EXPECT_EQ(own_macro.code, 0) << own_macro.text;
  EXPECT_TRUE(client.running()) << life::ReadFile(base_ / "anna.stderr");

  // A user who logs on twice: the server's line of it names the UID.
  const std::string uid = CreateUniqueID();
  auto first = testing::Logon("127.0.0.1", reserved.port(), uid, "", "", "");
  auto second = testing::Logon("127.0.0.1", reserved.port(), uid, "", "", "");
  const std::string whole = "(" + uid + ") logged on from 127.0.0.1 while online from 127.0.0.1";
  std::string read;
  EXPECT_TRUE(life::WaitUntil([&] {
    std::string message(70000, '\0');
    const ssize_t n = ::recv(channel->first.fd(), message.data(), message.size(), MSG_DONTWAIT);
    if (n > 0) read.append(message, 0, static_cast<std::size_t>(n));
    return read.find(whole) != std::string::npos;
  }, 30s)) << read;
  listener.join();
  ASSERT_TRUE(overheard) << "Bert's listener failed";
  EXPECT_NE(overheard->find("({hidden}) logged on from 127.0.0.1 while online from 127.0.0.1"), std::string::npos)
      << *overheard;
  EXPECT_EQ(overheard->find(uid.substr(1, 36)), std::string::npos) << *overheard;

  const Output unload = RunCommand(anna.As({installed_client.string(), "/UNLOAD"}), anna.EnvText(annas));
  EXPECT_EQ(unload.code, 0) << unload.text;
  EXPECT_TRUE(client.Wait(30s).has_value());

  // With no runtime folder Anna's locks are in her own home: the folder in the shared temporary
  // folder, which Bert made first, costs her nothing; a second start of hers ends, and her /UNLOAD
  // reaches the client.
  const fs::path shared_tmp = base_ / "shared-tmp";
  fs::create_directories(shared_tmp);
  ::chmod(shared_tmp.c_str(), 01777);
  const fs::path squatted = shared_tmp / ("tavrel-" + std::to_string(anna.uid()));
  ASSERT_EQ(RunCommand(bert.As({"mkdir", "-m", "0777", squatted.string()})).code, 0);
  std::map<std::string, std::string> without = annas;
  without["XDG_RUNTIME_DIR"] = "";
  without["TMPDIR"] = shared_tmp.string();
  life::ChildProcess homed(anna.Process({installed_client.string(), "/SUPPRESS"}, base_ / "anna-homed.stderr", without));
  EXPECT_TRUE(life::WaitUntil([&] { return fs::is_directory(anna.home() / ".cache/tavrel"); }, 30s));
  const Output again = RunCommand(anna.As({installed_client.string(), "/SUPPRESS"}), anna.EnvText(without));
  EXPECT_EQ(again.code, 0) << again.text;
  EXPECT_TRUE(homed.running()) << life::ReadFile(base_ / "anna-homed.stderr");
  const Output homed_unload = RunCommand(anna.As({installed_client.string(), "/UNLOAD"}), anna.EnvText(without));
  EXPECT_EQ(homed_unload.code, 0) << homed_unload.text;
  EXPECT_EQ(homed.Wait(30s), 0) << life::ReadFile(base_ / "anna-homed.stderr");
  EXPECT_EQ(life::ReadFile(base_ / "anna-homed.stderr").find("is not used for this user's locks"), std::string::npos)
      << life::ReadFile(base_ / "anna-homed.stderr");
  EXPECT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(InstalledTree, PurgingTheClientRemovesWhatItsUpgradeKept) {
  ASSERT_TRUE(fs::exists(kept_ / "nobody/TavrelVC"));
  const Output removed = RunPackageScript(TAVREL_CLIENT_POSTRM, "remove");
  EXPECT_EQ(removed.code, 0) << removed.text;
  EXPECT_TRUE(fs::exists(kept_ / "nobody/TavrelVC")) << "a removal keeps what the users may still copy";
  const Output purged = RunPackageScript(TAVREL_CLIENT_POSTRM, "purge");
  EXPECT_EQ(purged.code, 0) << purged.text;
  EXPECT_FALSE(fs::exists(kept_));
  EXPECT_TRUE(fs::exists(client_ / "Tavrel")) << "the package's own files are dpkg's to remove";
}

// The console's help is the package's, beside the program, and is what Help > Contents and Index
// and F1 open in the installed console, run by a user who may not write its folder.
TEST_F(InstalledTree, TheConsoleOpensTheHelpInstalledBesideIt) {
  const fs::path help = console_ / "Server.html";
  ASSERT_TRUE(fs::is_regular_file(help));
  EXPECT_EQ(life::ReadFile(help), life::ReadFile(fs::path(TAVREL_SOURCE_FOLDER) / "console/help/Server.html"));
  struct stat st {};
  ASSERT_EQ(::stat(help.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const fs::path home = base_ / "home-nobody";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // The opener the desktop would run, found first on the user's search path.
  const fs::path bin = base_ / "console-opener";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> " << Quoted((home / "opened").string()) << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  const std::set<std::string> installed = FilesBelow(programs_);
  const Output opened = RunCommand({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", TAVREL_CONSOLE_DRIVER,
                                    "help", console_.string(), (home / "opened").string()},
                                   "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME=" +
                                       Quoted(home.string()) + " PATH=" + Quoted(bin.string() + ":/usr/bin:/bin") +
                                       " QT_QPA_PLATFORM=offscreen");
  ASSERT_EQ(opened.code, 0) << opened.text;
  const std::string expected = help.string() + "#contents\n";
  EXPECT_NE(opened.text.find(expected + expected), std::string::npos) << "the menu item, then F1:\n" << opened.text;
  EXPECT_EQ(FilesBelow(programs_), installed) << "a file appeared in a program folder";
}

// The installed client as a user runs it on a display: F1 and Help > Contents and Index hand the
// desktop's opener the help the package put beside the program.
TEST_F(InstalledTree, TheClientOpensTheHelpInstalledBesideIt) {
  if (RunCommand({"sh", "-c", "command -v xdotool"}).code != 0) GTEST_SKIP() << "xdotool is not installed";
  const test_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  LocalUser user("tvhelp" + RandomSuffix(), base_ / "home-help");
  ASSERT_TRUE(user.made()) << "useradd failed";
  // The opener the desktop would run, found first on the user's search path.
  const fs::path bin = base_ / "opener";
  const fs::path opened = user.home() / "opened";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> " << Quoted(opened.string()) << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  life::ChildProcess client(user.Process(
      {(client_ / "Tavrel").string(), "/SUPPRESS"}, base_ / "help-client.stderr",
      {{"DISPLAY", display.name()},
       {"QT_QPA_PLATFORM", "xcb"},
       {"PATH", bin.string() + ":/usr/bin:/bin"},
       {"TAVREL_CONTROL_PORT", std::to_string(test_support::FreeUdpPort())}}));
  const std::string on_display = "DISPLAY=" + Quoted(display.name());
  const auto windows = [&] {
    std::vector<std::string> ids;
    std::istringstream lines(RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^Tavrel$"}, on_display).text);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  };
  const std::string line = "file://" + (client_ / "Tavrel.html").string() + "#contents\n";
  const auto opens = [&] {
    const std::string text = life::ReadFile(opened);
    int n = 0;
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  // The splash shares the main window's name until it goes: F1 is pressed on each until one opens.
  EXPECT_TRUE(life::WaitUntil([&] {
    for (const std::string& id : windows()) RunCommand({"xdotool", "windowfocus", "--sync", id, "key", "F1"}, on_display);
    return life::WaitUntil([&] { return opens() >= 1; }, 3s) || !client.running();
  }, 60s));
  ASSERT_GE(opens(), 1) << life::ReadFile(opened) << life::ReadFile(base_ / "help-client.stderr");
  const int by_key = opens();
  for (const std::string& id : windows()) RunCommand({"xdotool", "windowfocus", "--sync", id, "key", "alt+h", "c"}, on_display);
  EXPECT_TRUE(life::WaitUntil([&] { return opens() == by_key + 1; }, 30s)) << life::ReadFile(opened);
  EXPECT_TRUE(client.Signal(SIGTERM));
  EXPECT_TRUE(client.Wait(30s).has_value());
}

}  // namespace
}  // namespace tavrel::install_test
