// The Tavrel program on an 800 by 600 Xvfb display with openbox, against the built server, where
// the session with the server comes and goes: a chat room of two users across the server's
// restarts (going on, or closed meanwhile), an "Access denied" logon prompt that no longer
// applies once the client logged on without it, and a logon that waits for the server's turn
// behind a colleague guessing the password, and one turned away while guessers fill the server's
// queue, which says why and comes back by itself. What the users see is read as a screen reader
// reads it, and a picture of each screen is kept in the build's screenshots folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/core/form_storage.h"
#include "e2e_fixture.h"
#include "platform/settings_store.h"
#include "tests/e2e/client_folder.h"
#include "tests/support/desktop_session.h"
#include "tests/support/loopback.h"

namespace tavrel::e2e::program_sessions {
namespace {

using Accessible = test_support::DesktopSession::Accessible;
using Match = std::function<bool(const Accessible&)>;

// What is looked for: among the objects of a name (found by their names alone, which is
// quicker), or among all.
struct Wanted {
  std::optional<std::string> name;
  Match match;
};
// An object of that name whose text is this, or holds this; one shown. A status line, named
// for its role, reads its text in its description.
Wanted Reads(const std::string& name, const std::string& text) {
  return {name, [=](const Accessible& a) { return a.text == text; }};
}
Wanted Tells(const std::string& name, const std::string& text) {
  return {name, [=](const Accessible& a) { return a.description == text; }};
}
Wanted Says(const std::string& name, const std::string& piece) {
  return {name, [=](const Accessible& a) { return a.text.find(piece) != std::string::npos; }};
}
Wanted Named(const std::string& name) {
  return {name, [](const Accessible& a) { return a.Has("showing"); }};
}
Wanted Any(Match match) { return {std::nullopt, std::move(match)}; }

// Carries one user's links from a loopback port of its own to the server's. Down() drops every
// link it carries and turns new ones away, as a network that went does, until Up().
class LinkBreaker {
 public:
  explicit LinkBreaker(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = test_support::BindLoopback(listener_, 0, 16);
    if (port_ > 0) worker_ = std::thread([this] { Carry(); });
  }
  ~LinkBreaker() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    for (const auto& [down, up] : pairs_) ::close(down), ::close(up);
    if (listener_ >= 0) ::close(listener_);
  }
  LinkBreaker(const LinkBreaker&) = delete;
  LinkBreaker& operator=(const LinkBreaker&) = delete;
  int port() const { return port_; }
  void Down() { up_ = false; }
  void Up() { up_ = true; }

 private:
  void Carry() {
    char buffer[16384];
    while (!stop_) {
      if (!up_) {
        for (const auto& [down, up] : pairs_) ::close(down), ::close(up);
        pairs_.clear();
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [down, up] : pairs_) {
        fds.push_back({down, POLLIN, 0});
        fds.push_back({up, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int down = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (down >= 0 && !up_) {
          ::close(down);
        } else if (down >= 0) {
          const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(static_cast<std::uint16_t>(target_port_));
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            pairs_.emplace_back(down, up);
          } else {
            ::close(down);
            if (up >= 0) ::close(up);
          }
        }
      }
      // A pair whose either end closed or failed goes whole.
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const pollfd& down = fds[1 + 2 * i];
        const pollfd& up = fds[2 + 2 * i];
        bool alive = true;
        for (const auto& [from, to] : {std::pair{down, up.fd}, std::pair{up, down.fd}}) {
          if (!alive || !(from.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::recv(from.fd, buffer, sizeof buffer, 0);
          alive = got > 0 && ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
        if (alive) {
          kept.push_back(pairs_[i]);
        } else {
          ::close(pairs_[i].first);
          ::close(pairs_[i].second);
        }
      }
      pairs_ = std::move(kept);
    }
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> up_{true};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // the worker's own
  std::thread worker_;
};

class ProgramSessions : public ServerFixture {
 protected:
  void OpenDesktop() {
    std::filesystem::create_directories(dir_ / "desktop");
    desktop_ = std::make_unique<test_support::DesktopSession>(800, 600, dir_ / "desktop");
    ASSERT_TRUE(desktop_->ok()) << "no Xvfb with openbox";
    ASSERT_TRUE(desktop_->StartAccessibility(ACCESSIBLE_TREE_SCRIPT)) << "no accessibility bus";
  }
  // A user's client folder; the user's name is the client's identity.
  std::filesystem::path Folder(const std::string& name, const std::string& uid, const std::string& server = {}) {
    const std::filesystem::path folder = dir_ / name;
    EXPECT_TRUE(test_support::MakeClientFolder(folder, uid, server.empty() ? address() : server, TAVREL_PROGRAM,
                                               "Tavrel", name));
    return folder;
  }
  std::unique_ptr<ChildProcess> Run(const std::filesystem::path& folder, std::vector<std::string> switches) {
    ChildProcess::Options options = test_support::ClientRun(folder, std::move(switches), client::testing::FreeUdpPort());
    for (const auto& [name, value] : desktop_->environment()) options.environment[name] = value;
    options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
    return std::make_unique<ChildProcess>(options);
  }
  // The first object of the program that is wanted, waited for.
  std::optional<Accessible> Find(const ChildProcess& program, const Wanted& wanted) {
    return desktop_->WaitForAccessible(program.pid(), wanted.match, 60s, wanted.name);
  }
  // One of the program's objects is wanted now.
  bool Shows(const ChildProcess& program, const Wanted& wanted) {
    const auto all = desktop_->AccessibleObjects(program.pid(), wanted.name);
    return std::any_of(all.begin(), all.end(), wanted.match);
  }
  // None of the program's objects is taken by `match` any more.
  bool Gone(const ChildProcess& program, const Match& match) {
    return server::life_test::WaitUntil([&] {
      const auto all = desktop_->AccessibleObjects(program.pid());
      return !all.empty() && std::none_of(all.begin(), all.end(), match);
    }, 60s);
  }
  // What a screen reader finds in the program, for a failure.
  std::string Aloud(const ChildProcess& program) {
    std::string all;
    for (const Accessible& a : desktop_->AccessibleObjects(program.pid()))
      all += std::string(static_cast<std::size_t>(a.depth) * 2, ' ') + a.role + " \"" + a.name + "\" [" + a.states +
             "] " + a.text + "\n";
    return all;
  }
  // The program's visible window whose title `title` matches, brought to the front.
  std::string Front(const ChildProcess& program, const std::string& title) {
    std::string window;
    server::life_test::WaitUntil([&] {
      const std::string ids = desktop_->Run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                                        std::to_string(program.pid()), "--name", title})
                                  .value_or("");
      window = ids.substr(0, ids.find('\n'));
      // Not the start-up splash, which shares the main window's title and goes.
      const auto framed = window.empty() ? std::nullopt : desktop_->Framed(window);
      return framed && (*framed)[2] >= 300;
    }, 60s);
    if (!window.empty()) desktop_->Press(window, {"shift"});
    return window;
  }
  // A line typed into the focused edit of the window, then Enter.
  bool Type(const std::string& window, const std::string& text) {
    return desktop_->Press(window, {"End"}) && desktop_->Run("xdotool", {"type", "--delay", "40", text}) &&
           desktop_->Press(window, {"Return"});
  }
  void Shoot(const std::string& name) {
    std::filesystem::create_directories(SCREENSHOT_DIR);
    desktop_->Shoot(std::string(SCREENSHOT_DIR) + "/" + name + ".png");
  }
  // The program ends as the session ends it.
  static void Stop(ChildProcess& program) {
    program.Signal(SIGCONT);
    EXPECT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.Wait(60s), 0);
  }
  int Logged(const std::string& line) const { return server::life_test::Count(Log(), line); }

  TempFolder dir_{"tavrel-program-sessions"};
  std::unique_ptr<test_support::DesktopSession> desktop_;
};

// Anna opens a room with Bob and they talk. The server stops: Anna's line is not sent, stays in
// her edit box and her window says why; once both are back her line reaches Bob. The server
// stops again, and a session that ends before the users are back closes the room: both
// windows say so and take no more lines.
TEST_F(ProgramSessions, AChatRoomGoesOnAfterTheServerRestartsOrEachWindowSaysItClosed) {
  StartServer(106);
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  const std::filesystem::path anna_folder = Folder("Anna", CreateUniqueID()), bob_folder = Folder("Bob", CreateUniqueID());
  for (const auto& folder : {anna_folder, bob_folder}) {
    platform::SettingsStore store(folder / "config");
    // An invitation opens the room's window at once.
    ASSERT_TRUE(store.WriteBool(client::FormKey("FOptions"), "RChatShow.Checked", true));
  }
  auto anna = Run(anna_folder, {"/SUPPRESS", "/TCP_RECONNECT=1"});
  auto bob = Run(bob_folder, {"/SUPPRESS", "/TCP_RECONNECT=1"});
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("Anna user online.") && Logged("Bob user online."); }))
      << ServerTail();

  // Bob in Anna's directory, then Actions > Chat.
  const std::string anna_main = Front(*anna, "^Tavrel$");
  const auto bob_row = Find(*anna, Any([](const Accessible& a) {
    return a.role == "table cell" && a.name.starts_with("Bob (") && a.Has("showing") && a.place.size() == 4;
  }));
  ASSERT_TRUE(bob_row) << Aloud(*anna);
  ASSERT_TRUE(desktop_->Run("xdotool", {"mousemove", std::to_string(bob_row->place[0] + bob_row->place[2] / 2),
                                        std::to_string(bob_row->place[1] + bob_row->place[3] / 2), "click", "1"}));
  ASSERT_TRUE(desktop_->Press(anna_main, {"ctrl+h"}));
  const std::string room = "^General Discussion \\(Private\\)$";
  ASSERT_TRUE(Find(*bob, Named("General Discussion (Private)"))) << Aloud(*bob);
  const std::string anna_chat = Front(*anna, room);
  ASSERT_FALSE(anna_chat.empty()) << Aloud(*anna);
  ASSERT_TRUE(Type(anna_chat, "Hello Bob"));
  ASSERT_TRUE(Find(*bob, Says("Chat", "<Anna> Hello Bob"))) << Aloud(*bob);

  StopServer();
  ASSERT_TRUE(Find(*anna, Tells("Room status", "Not connected to the server: lines cannot be sent.")))
      << Aloud(*anna);
  ASSERT_TRUE(Type(anna_chat, "Still there?"));
  EXPECT_TRUE(Find(*anna, Says("System messages", "Your line was not sent: Tavrel is not connected to the server.")))
      << Aloud(*anna);
  EXPECT_TRUE(Find(*anna, Reads("Chat line", "Still there?"))) << "the line waits in the edit box\n" << Aloud(*anna);
  EXPECT_FALSE(Shows(*anna, Says("Chat", "<Anna> Still there?"))) << "shown as said";
  Shoot("tavrel_chat_line_not_sent_800x600");

  const int anna_in = Logged("Anna joined the chat room General Discussion");
  const int bob_in = Logged("Bob joined the chat room General Discussion");
  StartServerAgain();
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    return Logged("Anna joined the chat room General Discussion") > anna_in &&
           Logged("Bob joined the chat room General Discussion") > bob_in;
  })) << ServerTail();
  ASSERT_TRUE(Find(*anna, Tells("Room status", ""))) << Aloud(*anna);
  ASSERT_TRUE(desktop_->Press(anna_chat, {"Return"}));
  ASSERT_TRUE(Find(*bob, Says("Chat", "<Anna> Still there?"))) << Aloud(*bob) << ServerTail();
  Shoot("tavrel_chat_after_restart_800x600");

  // Away while the room closes: the programs stand still until the room is gone.
  ASSERT_TRUE(anna->Signal(SIGSTOP) && bob->Signal(SIGSTOP));
  StopServer();
  StartServerAgain();
  ASSERT_NO_FATAL_FAILURE(PassingSession("Dora"));
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("General Discussion chat room is closed.") > 0; }))
      << ServerTail();
  ASSERT_TRUE(anna->Signal(SIGCONT) && bob->Signal(SIGCONT));
  for (ChildProcess* user : {anna.get(), bob.get()}) {
    EXPECT_TRUE(Find(*user, Tells("Room status", "This chat room has been closed."))) << Aloud(*user);
    EXPECT_TRUE(Find(*user, Says("System messages", "This chat room has been closed.")));
    EXPECT_TRUE(Find(*user, {"Chat line", [](const Accessible& a) { return !a.Has("enabled"); }}))
        << "the edit box takes no more lines\n" << Aloud(*user);
    EXPECT_TRUE(Find(*user, Says("Chat", "<Anna> Still there?"))) << "what was said stays";
  }
  Shoot("tavrel_chat_room_closed_800x600");
  Stop(*anna);
  Stop(*bob);
}

// Ivy's client was refused and asks for her account again ("Access denied, invalid logon.");
// the administrator turns accounts off, and the client logs itself on: the prompt goes, and
// the client stays logged on, its status Available beside the lit lamp.
TEST_F(ProgramSessions, AnAccessDeniedPromptGoesOnceTheClientLogsOnWithoutIt) {
  const std::string uid = CreateUniqueID();
  StartServer(106, {{uid, "Ivy", "ivy", "ivy-pass"}}, [](store::ServerSettings& s) { s.UserAccounts = true; });
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  auto ivy = Run(Folder("Ivy", uid), {"/SUPPRESS", "/TCP_RECONNECT=1", "/ACCOUNT=ivy", "/PASSWORD=wrong"});
  const Match prompt = [](const Accessible& a) { return a.name.starts_with("Access denied, invalid logon."); };
  ASSERT_TRUE(Find(*ivy, Any(prompt))) << Aloud(*ivy);
  EXPECT_TRUE(Find(*ivy, Named("Status:  Offline"))) << Aloud(*ivy);
  Shoot("tavrel_access_denied_prompt_800x600");

  StopServer();
  server::life_test::WriteSettings(data_.path(), [](store::ServerSettings& s) { s.UserAccounts = false; });
  StartServerAgain();
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("Ivy user online.") > 0; })) << ServerTail();
  EXPECT_TRUE(Gone(*ivy, prompt)) << Aloud(*ivy);
  EXPECT_TRUE(Find(*ivy, Named("Logged on"))) << Aloud(*ivy);
  EXPECT_TRUE(Find(*ivy, Named("Status:  Available"))) << Aloud(*ivy);
  Shoot("tavrel_access_denied_prompt_gone_800x600");
  EXPECT_EQ(Logged("Ivy abrupt disconnect."), 0) << ServerTail();
  Stop(*ivy);
}

// Behind a colleague guessing Ivy's password from the same machine, her logon waits for the
// server's turn: the status line says so, and the status reads Offline with the lamp not lit as
// online until the logon is approved.
TEST_F(ProgramSessions, ALogonThatWaitsForTheServersTurnSaysSo) {
  // The server's waits ten times shorter: its longest is six seconds.
  server_environment_["TAVREL_LOGON_PACE_SCALE"] = "0.1";
  const std::string uid = CreateUniqueID();
  StartServer(106, {{uid, "Ivy", "ivy", "ivy-pass"}}, [](store::ServerSettings& s) { s.UserAccounts = true; });
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  // Ivy mistyped her password; she types it again, and sends it once her colleague's guesses
  // have begun to wait.
  auto ivy = Run(Folder("Ivy", uid), {"/SUPPRESS", "/TCP_RECONNECT=1", "/ACCOUNT=ivy", "/PASSWORD=wrong"});
  ASSERT_TRUE(Find(*ivy, Any([](const Accessible& a) { return a.name.starts_with("Access denied, invalid logon."); })))
      << Aloud(*ivy);
  const std::string prompt = Front(*ivy, "^Logon$");
  ASSERT_FALSE(prompt.empty());
  ASSERT_TRUE(desktop_->Run("xdotool", {"type", "--delay", "40", "ivy"}));
  ASSERT_TRUE(desktop_->Press(prompt, {"Tab"}));
  ASSERT_TRUE(desktop_->Run("xdotool", {"type", "--delay", "40", "ivy-pass"}));
  tavrel::testing::ClientOptions patient;
  patient.timeout = 60s;
  // Her colleague guesses until a guess waits seconds for its turn: the next one waits longer.
  bool paced = false;
  for (int guess = 0; guess < 30 && !paced; ++guess) {
    const auto began = std::chrono::steady_clock::now();
    tavrel::testing::Logon("127.0.0.1", port_, CreateUniqueID(), "ivy", "guess-" + std::to_string(guess), "", patient);
    paced = std::chrono::steady_clock::now() - began > 3s;
  }
  ASSERT_TRUE(paced) << "the guesses never waited" << ServerTail();
  ASSERT_TRUE(desktop_->Press(prompt, {"Return"}));
  // The three are read from one look at the window: on a loaded machine the wait can be over
  // between two looks.
  const auto waiting = [&] {
    const auto all = desktop_->AccessibleObjects(ivy->pid());
    const auto has = [&](const Match& match) { return std::any_of(all.begin(), all.end(), match); };
    return has([](const Accessible& a) {
             return a.name == "Status" && a.description == "Waiting for the server to check the password ...";
           }) &&
           has([](const Accessible& a) { return a.name == "Logging on" && a.Has("showing"); }) &&
           has([](const Accessible& a) { return a.name == "Status:  Offline" && a.Has("showing"); });
  };
  ASSERT_TRUE(server::life_test::WaitUntil(waiting, 60s)) << Aloud(*ivy);
  Shoot("tavrel_logon_waiting_800x600");
  EXPECT_TRUE(Find(*ivy, Named("Logged on"))) << Aloud(*ivy) << ServerTail();
  EXPECT_TRUE(Find(*ivy, Named("Status:  Available"))) << Aloud(*ivy);
  EXPECT_TRUE(Find(*ivy, Tells("Status", ""))) << Aloud(*ivy);
  Stop(*ivy);
}

// A new PC of Ivy's, turned away while guessers at her own address keep the server's queue of
// logons full: the status line says so and since when, and the client logs on by itself once
// they stop.
TEST_F(ProgramSessions, ALogonTurnedAwaySaysWhyAndSinceWhenAndComesBackByItself) {
  server_environment_["TAVREL_LOGON_PACE_SCALE"] = "0.1";
  StartServer(106, {{CreateUniqueID(), "Ivy", "ivy", "ivy-pass"}}, [](store::ServerSettings& s) { s.UserAccounts = true; });
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  const auto stop_guessing = [&] {
    stop = true;
    for (auto& t : guessers) t.join();
    guessers.clear();
  };
  struct Stopper {
    std::function<void()> stop;
    ~Stopper() { stop(); }
  } stopper{stop_guessing};
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g] {
      for (int n = 0; !stop; ++n) {
        auto link = tavrel::testing::TestClient::Connect("127.0.0.1", port_);
        if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
            !link->SendLogon(CreateUniqueID(), "guess-" + std::to_string(g) + "-" + std::to_string(n), "guess", ""))
          continue;
        for (bool closed = false; !stop && !closed;) closed = link->WaitClosed(200ms);
      }
    });
  }
  ASSERT_TRUE(server::life_test::WaitUntil(
      [&] { return LoggedSince(0, [](const std::string& line) { return line.find("already wait their turn") != std::string::npos; }); }, 60s))
      << ServerTail();
  auto ivy = Run(Folder("Ivy", CreateUniqueID()), {"/SUPPRESS", "/ACCOUNT=ivy", "/PASSWORD=ivy-pass"});
  const Wanted refused{"Status", [](const Accessible& a) {
                         return a.description.starts_with("Logon refused since ") &&
                                a.description.find(": the server asked to try later. Next try ") != std::string::npos;
                       }};
  ASSERT_TRUE(Find(*ivy, refused)) << Aloud(*ivy) << ServerTail();
  EXPECT_TRUE(Find(*ivy, Named("Status:  Offline"))) << Aloud(*ivy);
  Shoot("tavrel_logon_turned_away_800x600");
  stop_guessing();
  EXPECT_TRUE(Find(*ivy, Named("Logged on"))) << Aloud(*ivy) << ServerTail();
  EXPECT_TRUE(Find(*ivy, Tells("Status", ""))) << Aloud(*ivy);
  Stop(*ivy);
}

// Anna and Bob talk in a room Anna gave a password. Bob's link drops, Anna goes on talking, and
// the server restarts before Bob is back: back, Bob's room takes him without the password and
// shows, once, what Anna said while he was away, and his lines reach Anna again.
TEST_F(ProgramSessions, APasswordRoomTakesItsMemberBackAfterALinkDropAndARestart) {
  StartServer(106);
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  LinkBreaker bobs_network(port_);
  ASSERT_GT(bobs_network.port(), 0);
  const std::filesystem::path anna_folder = Folder("Anna", CreateUniqueID());
  const std::filesystem::path bob_folder =
      Folder("Bob", CreateUniqueID(), "127.0.0.1:" + std::to_string(bobs_network.port()));
  for (const auto& folder : {anna_folder, bob_folder}) {
    platform::SettingsStore store(folder / "config");
    ASSERT_TRUE(store.WriteBool(client::FormKey("FOptions"), "RChatShow.Checked", true));
  }
  auto anna = Run(anna_folder, {"/SUPPRESS", "/TCP_RECONNECT=1"});
  auto bob = Run(bob_folder, {"/SUPPRESS", "/TCP_RECONNECT=1"});
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("Anna user online.") && Logged("Bob user online."); }))
      << ServerTail();

  const std::string anna_main = Front(*anna, "^Tavrel$");
  const auto bob_row = Find(*anna, Any([](const Accessible& a) {
    return a.role == "table cell" && a.name.starts_with("Bob (") && a.Has("showing") && a.place.size() == 4;
  }));
  ASSERT_TRUE(bob_row) << Aloud(*anna);
  ASSERT_TRUE(desktop_->Run("xdotool", {"mousemove", std::to_string(bob_row->place[0] + bob_row->place[2] / 2),
                                        std::to_string(bob_row->place[1] + bob_row->place[3] / 2), "click", "1"}));
  ASSERT_TRUE(desktop_->Press(anna_main, {"ctrl+h"}));
  ASSERT_TRUE(Find(*bob, Named("General Discussion (Private)"))) << Aloud(*bob);
  const std::string anna_chat = Front(*anna, "^General Discussion \\(Private\\)$");
  ASSERT_FALSE(anna_chat.empty()) << Aloud(*anna);
  // Anna gives the room a password from its tool bar.
  const auto set_password = Find(*anna, Any([](const Accessible& a) {
    return a.name == "Set password" && a.Has("showing") && a.place.size() == 4;
  }));
  ASSERT_TRUE(set_password) << Aloud(*anna);
  ASSERT_TRUE(desktop_->Run("xdotool", {"mousemove", std::to_string(set_password->place[0] + set_password->place[2] / 2),
                                        std::to_string(set_password->place[1] + set_password->place[3] / 2), "click",
                                        "1"}));
  const std::string prompt = Front(*anna, "^Set Password$");
  ASSERT_FALSE(prompt.empty()) << Aloud(*anna);
  ASSERT_TRUE(desktop_->Run("xdotool", {"type", "--delay", "40", "Tangerine"}));
  ASSERT_TRUE(desktop_->Press(prompt, {"Return"}));
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("General Discussion has been assigned a password.") > 0; }))
      << ServerTail();
  ASSERT_TRUE(!Front(*anna, "^General Discussion \\(Private\\)$").empty());
  ASSERT_TRUE(Type(anna_chat, "Hello Bob"));
  ASSERT_TRUE(Find(*bob, Says("Chat", "<Anna> Hello Bob"))) << Aloud(*bob);

  // Bob's network goes; Anna talks on; the server restarts; Anna is back in the room.
  bobs_network.Down();
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("Bob left the chat room General Discussion") > 0; }))
      << ServerTail();
  ASSERT_TRUE(Type(anna_chat, "Said while Bob was away"));
  ASSERT_TRUE(Find(*anna, Says("Chat", "<Anna> Said while Bob was away"))) << Aloud(*anna);
  StopServer();
  const int anna_in = Logged("Anna joined the chat room General Discussion");
  StartServerAgain();
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    return Logged("Anna joined the chat room General Discussion") > anna_in;
  })) << ServerTail();
  ASSERT_TRUE(Find(*anna, Tells("Room status", ""))) << Aloud(*anna);
  ASSERT_TRUE(Type(anna_chat, "And after the restart"));
  ASSERT_TRUE(Find(*anna, Says("Chat", "<Anna> And after the restart"))) << Aloud(*anna);

  // Bob's network comes back.
  const int bob_in = Logged("Bob joined the chat room General Discussion");
  bobs_network.Up();
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Logged("Bob joined the chat room General Discussion") > bob_in; }))
      << ServerTail();
  EXPECT_EQ(Logged("Bob was denied access to the chat room General Discussion"), 0) << ServerTail();
  EXPECT_TRUE(Find(*bob, Tells("Room status", ""))) << Aloud(*bob);
  EXPECT_TRUE(Find(*bob, Says("Chat", "<Anna> And after the restart"))) << Aloud(*bob);
  const auto chat = desktop_->WaitForAccessible(
      bob->pid(), [](const Accessible& a) { return a.text.find("<Anna> And after the restart") != std::string::npos; },
      60s, "Chat");
  ASSERT_TRUE(chat) << Aloud(*bob);
  const auto times = [&](const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = chat->text.find(piece); at != std::string::npos; at = chat->text.find(piece, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(times("<Anna> Hello Bob"), 1u) << chat->text;
  EXPECT_EQ(times("<Anna> Said while Bob was away"), 1u) << chat->text;
  EXPECT_EQ(times("<Anna> And after the restart"), 1u) << chat->text;
  EXPECT_TRUE(Find(*bob, Says("System messages", "Said while you were away:"))) << Aloud(*bob);
  EXPECT_LT(chat->text.find("<Anna> Hello Bob"), chat->text.find("<Anna> Said while Bob was away")) << chat->text;
  const std::string bob_chat = Front(*bob, "^General Discussion \\(Private\\)$");
  ASSERT_FALSE(bob_chat.empty()) << Aloud(*bob);
  Shoot("tavrel_chat_password_room_back_800x600");
  ASSERT_TRUE(Type(bob_chat, "I am back"));
  EXPECT_TRUE(Find(*anna, Says("Chat", "<Bob> I am back"))) << Aloud(*anna) << ServerTail();
  Stop(*anna);
  Stop(*bob);
}

}  // namespace
}  // namespace tavrel::e2e::program_sessions
