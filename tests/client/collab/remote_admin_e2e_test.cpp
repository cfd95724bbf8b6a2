// Remote administration between in-process clients and the built server, which reports the
// receipts to a fake audit server: Run starts a script after Yes and nothing after No (with
// the sender's notice), a forged sender never reaches the target, a reboot reaches the power
// interface, and the dialog collects two responders' task lists from a real X display (Xvfb),
// closes a probe window there, and ignores answers to an earlier search.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "client/collab/remote_admin.h"
#include "client/collab/remote_admin_dialog.h"
#include "client/collab/remote_admin_system.h"
#include "client/core/form_storage.h"
#include "client/core/forwarding_windows.h"
#include "e2e_fixture.h"
#include "tests/server_audit/audit_fake.h"
#include "tests/support/xvfb_display.h"
#include "ui_FAdmin.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using client::ClientRuntime;
using client::CollaborationServices;
using client::ConfirmAnswer;
using client::RecipientList;
using client::RemoteAdmin;
using client::RuntimeOptions;
using client::testing::SessionClient;
namespace w = client::windows;

// Builds a message-1 record with the channel under tag 9 and the member under tag 10. The tests
// send it on a fresh channel just before a scripted record on that same channel, naming the user
// that record is aimed at, e.g. JoinOf(channel, "UID-BOB") before a run for Bob.
TaggedRecord JoinOf(const std::string& channel, const std::string& member) {
  TaggedRecord join = TaggedRecord::WithMessage(1);
  join.AddString(9, channel).AddString(10, member);
  return join;
}

// Power double: each Exit call is stored as an (action, force) pair in arrival order, and the
// result is whatever succeed holds, so a test can make a reboot fail by setting it false.
class FakePower final : public client::PowerControl {
 public:
  bool Exit(client::PowerAction action, bool force) override {
    calls.emplace_back(action, force);
    return succeed;
  }
  std::vector<std::pair<client::PowerAction, bool>> calls;
  bool succeed = true;
};

// Window-list double shared by Anna and Carl. List returns whatever the test put in windows, and
// Close records the id and reports success without removing anything from windows.
class FakeWindows final : public client::DesktopWindows {
 public:
  std::vector<client::DesktopWindow> List() override { return windows; }
  bool Close(std::uint64_t id) override {
    closed.push_back(id);
    return true;
  }
  std::vector<client::DesktopWindow> windows;
  std::vector<std::uint64_t> closed;
};

// The client's windows with a question the test answers itself (while events run).
class HookedConfirm final : public client::ForwardingWindows {
 public:
  using Hook = std::function<std::optional<ConfirmAnswer>(std::string_view)>;
  // Holds the hook by reference, so a test can assign AdminClient::confirm_hook after the client
  // is built and the next question still sees it.
  HookedConfirm(client::WindowServices& inner, Hook& hook) : ForwardingWindows(inner), hook_(hook) {}
  void TFConfirmExecute(QObject* owner, std::string_view prompt, bool show_again, bool show_box,
                        std::function<void(ConfirmAnswer, bool)> done) override {
    // An empty hook, or one that returns nullopt, passes the question to the wrapped windows,
    // which use answers queued by Answer.
    if (hook_) {
      // Answers at once, inside the question's own call, with show_again passed back unchanged.
      // This lets a hook do work, such as delivering another command, while the question is still
      // open.
      if (const auto answer = hook_(prompt)) return done(*answer, show_again);
    }
    ForwardingWindows::TFConfirmExecute(owner, prompt, show_again, show_box, std::move(done));
  }

 private:
  Hook& hook_;
};

// One in-process client together with the parts its RemoteAdmin drives. Program starting and the
// process list are real desktop implementations; power is a FakePower, and the window list is
// whatever the caller passes in.
struct AdminClient {
  AdminClient(const std::string& uid, std::string identity, client::DesktopWindows* windows)
      : identity(std::move(identity)) {
    // Both factories capture this, so the AdminClient must outlive its client and stay at one
    // address.
    client = std::make_unique<SessionClient>(uid, [this, windows](RuntimeOptions& options) {
      options.front_windows = [this](ClientRuntime&, client::WindowServices& below) {
        return std::make_unique<HookedConfirm>(below, confirm_hook);
      };
      // Stacks a RemoteAdmin over the lower collaboration layer. Ownership goes to the runtime
      // through the returned pointer, while admin keeps a non-owning pointer that stays null until
      // the runtime calls this factory.
      options.front_collaboration = [this, windows](ClientRuntime& rt,
                                                    CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<RemoteAdmin>(
            rt, below, client::RemoteAdminSystem{starter.get(), &power, windows, processes.get()});
        admin = made.get();
        return made;
      };
    });
  }
  ClientRuntime& rt() { return client->rt(); }
  // The settings block asks for every confirmation, without the box.
  void MustConfirm() {
    // For run, reboot and tasks, a question is required and its option box is hidden, which is why
    // Bob's and Carl's expected prompts end in "(no box)".
    for (int kind : {client::kConfirmRun, client::kConfirmReboot, client::kConfirmTasks}) {
      rt().state().policy.ConfirmUseOption[static_cast<std::size_t>(kind)] = false;
      rt().state().policy.ConfirmRequired[static_cast<std::size_t>(kind)] = true;
    }
  }
  // Queues one scripted answer; later questions take queued answers in order. Passing ask_again as
  // false is what switches Anna's run option off in the box test.
  void Answer(ConfirmAnswer answer, bool ask_again = true) {
    rt().windows().script().confirm.emplace_back(answer, ask_again);
  }
  // Keeps only the confirmation questions from the recorded window calls, in call order.
  std::vector<std::string> Confirmations() {
    std::vector<std::string> out;
    for (const std::string& call : rt().windows().calls())
      if (call.starts_with("TFConfirm.Execute")) out.push_back(call);
    return out;
  }
  std::vector<std::string> InboxSubjects() {
    std::vector<std::string> out;
    // Rows whose values cannot be read are skipped, so the result can be shorter than the inbox
    // row count.
    for (const auto row : rt().panes().Rows(client::kFolderInbox))
      if (const auto values = rt().panes().Row(row)) out.push_back(values->subject);
    return out;
  }

  std::string identity;
  HookedConfirm::Hook confirm_hook;
  std::unique_ptr<client::ProgramStarter> starter = client::MakeDesktopStarter();
  std::unique_ptr<client::Processes> processes = client::MakeProcProcesses();
  FakePower power;
  RemoteAdmin* admin = nullptr;
  // Declared last so it is destroyed first, before the starter, processes and power that its
  // RemoteAdmin points to.
  std::unique_ptr<SessionClient> client;
};

// A top-level window of the test on the Xvfb display, with the close protocol.
class ProbeWindow {
 public:
  // Creates a 200x80 window at (10,10) and registers WM_DELETE_WINDOW, so a close request arrives
  // as a ClientMessage that DeleteRequests can count.
  ProbeWindow(Display* display, const std::string& title, long pid) {
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 80, 0, 0, 0);
    XStoreName(display, window_, title.c_str());
    Atom close = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window_, &close, 1);
    // With pid > 0 the window gets _NET_WM_PID as one 32-bit cardinal, and Xlib reads format-32
    // data from a long. The test passes its own pid for the window that must count as the client's
    // own.
    if (pid > 0) {
      XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XMapWindow(display, window_);
    // Flushes window creation and mapping to the X server, so the window already exists before any
    // client lists windows.
    XSync(display, False);
  }
  Window id() const { return window_; }

 private:
  Window window_;
};

class RemoteAdminE2E : public ServerFixture {
 protected:
  void SetUp() override {
    // Order matters here. DISPLAY is set before any client starts, so Bob's X11 window list talks
    // to Xvfb. The server's audit settings point at listener_, so Accept can take the connection
    // the server opens.
    ASSERT_TRUE(xvfb_.ok());
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    display_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(display_, nullptr);
    StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}, {"UID-CARL", "Carl"}, {"UID-MAL", "Mallory"}},
                [&](store::ServerSettings& s) {
                  s.AuditEnable = true;
                  s.AuditIP = listener_.address();
                  s.AuditName = "Ledger";
                });
    // The server's audit link must be accepted and approved before the clients start; otherwise
    // their receipts would have nowhere to go.
    audit_ = listener_.Accept(kCipherSessionStream);
    ASSERT_TRUE(audit_);
    ASSERT_TRUE(audit_->Handshake().approved);
    // The identity is written to the stored options before StartClient, so the status announces
    // it. It is then also set in the run state.
    for (AdminClient* c : {&anna_, &bob_, &carl_}) {
      // The identity its status announces.
      c->rt().store().WriteText(client::FormKey("FOptions"), "EIdentity.Text", c->identity);
      StartClient(*c->client);
      c->rt().state().run.OwnIdentity = c->identity;
    }
    // Only Bob and Carl are forced to confirm. Anna keeps her own option, which
    // UncheckingTheQuestionsBoxSwitchesTheOptionOff relies on.
    bob_.MustConfirm();
    carl_.MustConfirm();
    // Each knows the others by their status.
    ASSERT_TRUE(Until([&] {
      return anna_.admin->DirectoryName("UID-BOB") == "Bob" && bob_.admin->DirectoryName("UID-ANNA") == "Anna" &&
             anna_.admin->DirectoryName("UID-CARL") == "Carl";
    })) << anna_.admin->DirectoryName("UID-BOB") << " " << bob_.admin->DirectoryName("UID-ANNA") << anna_.client->Log();
  }
  void TearDown() override {
    // The X connection is closed before the server fixture tears down.
    if (display_) XCloseDisplay(display_);
    ServerFixture::TearDown();
  }

  // The delivery states the audit server saw for a receipt number from a user, in order.
  std::vector<std::int32_t>& States(std::int32_t number, const std::string& uid) { return states_[{number, uid}]; }
  // Each round drains every pending audit record of kinds 1400, 1500 and 1600. The integer under
  // tag 104, 107 or 111 (chosen by kind) is filed under the user string at tag 10. The lists
  // accumulate across calls, so count is a running total: after a refused and then an accepted
  // run, Bob's 1400 list is {2,4,2,3}, and the second call asks for 4.
  bool AuditSaw(std::int32_t number, std::int32_t state_tag, const std::string& uid, std::size_t count) {
    return Until([&] {
      // All three kinds are read on each poll, so unread records of one kind never hold up
      // another.
      for (std::int32_t n : {1400, 1500, 1600}) {
        while (auto got = audit_->ReadUntil(n, 10ms)) {
          const std::int32_t tag = n == 1400 ? 104 : n == 1500 ? 107 : 111;
          states_[{n, std::string(got->record.cGetString(10))}].push_back(got->record.cGetInteger(tag));
        }
      }
      (void)state_tag;
      return States(number, uid).size() >= count;
    });
  }

  // A folder with a blank in its name, holding a script that creates the file it is given;
  // TAVREL_ADMIN_E2E names the folder (the receiver expands it).
  std::filesystem::path MarkerFolder() {
    // Each call rewrites mark.sh and sets TAVREL_ADMIN_E2E again, so line() can be called as often
    // as needed within one test.
    const std::filesystem::path folder = bob_.client->folder() + "run dir";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "mark.sh") << "#!/bin/sh\ntouch \"$1\"\n";
    ::chmod((folder / "mark.sh").c_str(), 0755);
    ::setenv("TAVREL_ADMIN_E2E", folder.c_str(), 1);
    return folder;
  }
  // Quotes both paths. For example, line("yes") gives "<folder>/mark.sh" "%TAVREL_ADMIN_E2E%/yes";
  // once the receiver expands the variable, success shows up as <folder>/yes existing.
  std::string line(const char* marker) {
    return "\"" + (MarkerFolder() / "mark.sh").string() + "\" \"%TAVREL_ADMIN_E2E%/" + marker + "\"";
  }

  // A window's close requests that reached the probe's client.
  int DeleteRequests(Window window) {
    // Drains every pending X event and counts each ClientMessage by its target window. The counts
    // persist in deletes_, so a later call for another window still sees events read earlier.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage) ++deletes_[event.xclient.window];
    }
    return deletes_[window];
  }

  test_support::XvfbDisplay xvfb_;
  Display* display_ = nullptr;
  server::audit_test::AuditListener listener_;
  std::unique_ptr<server::audit_test::FakeAudit> audit_;
  std::map<std::pair<std::int32_t, std::string>, std::vector<std::int32_t>> states_;
  std::map<Window, int> deletes_;
  // Must be declared before bob_, because members are initialized in declaration order and bob_
  // takes x11_.get().
  std::unique_ptr<client::DesktopWindows> x11_ = client::MakeX11Windows();
  FakeWindows carl_windows_;
  AdminClient anna_{"UID-ANNA", "Anna", &carl_windows_};
  AdminClient bob_{"UID-BOB", "Bob", x11_.get()};
  AdminClient carl_{"UID-CARL", "Carl", &carl_windows_};
  const RecipientList to_bob_{{"Bob", {"UID-BOB"}}};
};

TEST_F(RemoteAdminE2E, RunAfterYesStartsTheScriptNoSendsRefusalAndNotice) {
  const std::filesystem::path folder = MarkerFolder();
  const std::filesystem::path script = folder / "mark.sh";

  // The No is queued before sending. The final true asks for a notice, so Anna's inbox gets "Run
  // Ignored:" with the unexpanded line.
  bob_.Answer(ConfirmAnswer::kNo);
  anna_.admin->SendRun(to_bob_, line("no"), true);
  const std::string ignored = "Run Ignored: (" + line("no") + ")";
  ASSERT_TRUE(Until([&] { return !anna_.InboxSubjects().empty(); })) << bob_.client->Log();
  EXPECT_EQ(anna_.InboxSubjects(), std::vector<std::string>{ignored});
  ASSERT_TRUE(AuditSaw(1400, 104, "UID-BOB", 2)) << ServerTail();
  // For a refused run the audit records 2 and then 4.
  EXPECT_EQ(States(1400, "UID-BOB"), (std::vector<std::int32_t>{2, 4}));
  // The question shows what would run, with the receiver's variables, and the sender's name
  // from the receiver's own directory.
  ASSERT_EQ(bob_.Confirmations().size(), 1U);
  // The prompt shows %TAVREL_ADMIN_E2E% already expanded to Bob's folder, and the sender name
  // "Anna" taken from Bob's directory.
  EXPECT_EQ(bob_.Confirmations()[0], "TFConfirm.Execute \"Okay to run \"\"" + script.string() + "\" \"" +
                                         (folder / "no").string() + "\"\", sent by Anna?\" (no box)");

  bob_.Answer(ConfirmAnswer::kYes);
  // No notice is requested this time, so Anna's inbox stays at one subject; the accepted run adds
  // 2 and then 3 to the audit.
  anna_.admin->SendRun(to_bob_, line("yes"), false);
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(folder / "yes"); })) << bob_.client->Log();
  ASSERT_TRUE(AuditSaw(1400, 104, "UID-BOB", 4));
  EXPECT_EQ(States(1400, "UID-BOB"), (std::vector<std::int32_t>{2, 4, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(folder / "no"));
  EXPECT_EQ(anna_.InboxSubjects().size(), 1U) << "no notice was asked for";
}

TEST_F(RemoteAdminE2E, UncheckingTheQuestionsBoxSwitchesTheOptionOff) {
  // Anna's own option asks; no block rules it, so the question has its box.
  const std::filesystem::path folder = MarkerFolder();
  const RecipientList to_anna{{"Anna", {"UID-ANNA"}}};
  // Yes with ask_again false turns CConfirmRun off. The second run then goes through without a
  // question, so the count stays at 1.
  anna_.Answer(ConfirmAnswer::kYes, false);
  bob_.admin->SendRun(to_anna, line("asked"), false);
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(folder / "asked"); })) << anna_.client->Log();
  ASSERT_EQ(anna_.Confirmations().size(), 1U);
  // The prompt ends at the question mark with no "(no box)", because no policy block ruled Anna's
  // option.
  EXPECT_TRUE(anna_.Confirmations()[0].ends_with(", sent by Bob?\"")) << anna_.Confirmations()[0];
  EXPECT_FALSE(anna_.rt().settings().GetOptB("CConfirmRun", "Checked"));
  bob_.admin->SendRun(to_anna, line("unasked"), false);
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(folder / "unasked"); })) << anna_.client->Log();
  EXPECT_EQ(anna_.Confirmations().size(), 1U);
}

TEST_F(RemoteAdminE2E, CommandsWaitBehindAnOpenQuestionAndPolicyIsCheckedAfterIt) {
  const std::filesystem::path folder = MarkerFolder();
  std::vector<std::string> prompts;
  // The first call runs while Bob's first question is still open.
  bob_.confirm_hook = [&](std::string_view prompt) -> std::optional<ConfirmAnswer> {
    prompts.emplace_back(prompt);
    if (prompts.size() == 1) {
      // A second command arrives while this question is open (as a datagram is handled
      // while a question waits), and waits for it. Over TCP the link itself holds it back.
      TaggedRecord second = TaggedRecord::WithMessage(102);
      second.AddString(9, CreateUniqueID()).AddString(103, CreateUniqueID()).AddString(101, "Anna");
      second.AddString(102, "UID-ANNA").AddString(100, line("second")).AddBoolean(5, false);
      // Delivering the record straight to InRun makes it queue behind the open question: waiting()
      // reports 1 and no second prompt appears yet.
      bob_.admin->InRun(second);
      EXPECT_EQ(bob_.admin->waiting(), 1U);
      EXPECT_EQ(prompts.size(), 1U);
      // Meanwhile the administrator's block forbids remote administration: Yes no longer runs it.
      bob_.rt().state().policy.ReceiveState[client::kFeatureRemoteAdmin] = 2;
      return ConfirmAnswer::kYes;
    }
    // The second question clears the block, so its Yes does run the command.
    bob_.rt().state().policy.ReceiveState[client::kFeatureRemoteAdmin] = 0;
    return ConfirmAnswer::kYes;
  };
  anna_.admin->SendRun(to_bob_, line("first"), false);
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(folder / "second"); })) << bob_.client->Log();
  ASSERT_EQ(prompts.size(), 2U);
  EXPECT_NE(prompts[0].find("/first"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[1].find("/second"), std::string::npos) << prompts[1];
  EXPECT_FALSE(std::filesystem::exists(folder / "first"));
  ASSERT_TRUE(AuditSaw(1400, 104, "UID-BOB", 4)) << ServerTail();
  // Both commands record 2 as they arrive; then the first, blocked one records 4 and the second
  // records 3.
  EXPECT_EQ(States(1400, "UID-BOB"), (std::vector<std::int32_t>{2, 2, 4, 3}));
}

TEST_F(RemoteAdminE2E, AForgedSenderIsDroppedAndARebootReachesThePower) {
  auto mallory = Scripted("UID-MAL", "Mallory");
  ASSERT_TRUE(mallory);
  // Each send uses a fresh channel, joins Bob to it, and sends a run that claims sender_uid. The
  // connection itself belongs to UID-MAL.
  const auto send = [&](const std::string& sender_uid, const std::string& command_line) {
    const std::string channel = CreateUniqueID();
    TaggedRecord run = TaggedRecord::WithMessage(102);
    run.AddString(9, channel).AddString(103, CreateUniqueID()).AddString(101, "Anna").AddString(102, sender_uid);
    run.AddString(100, command_line).AddBoolean(5, false);
    EXPECT_TRUE(mallory->Send(JoinOf(channel, "UID-BOB")));
    EXPECT_TRUE(mallory->Send(run));
  };
  bob_.Answer(ConfirmAnswer::kNo);
  // The forged run is dropped at the server, so Bob's queued No is never used by it and instead
  // answers the honest run. That is why exactly one confirmation appears.
  send("UID-ANNA", "forged");
  ASSERT_TRUE(Until([&] {
    return LogHas("Security: Run from Mallory (UID-MAL) names the user UID-ANNA and was dropped.");
  })) << ServerTail();
  send("UID-MAL", "honest");
  ASSERT_TRUE(Until([&] { return bob_.Confirmations().size() == 1; })) << bob_.client->Log();
  EXPECT_NE(bob_.Confirmations()[0].find("\"Okay to run \"honest\", sent by Mallory?\""), std::string::npos)
      << bob_.Confirmations()[0];

  bob_.Answer(ConfirmAnswer::kYes);
  // restart set and shutdown clear is expected to reach the power double as PowerAction::kReboot.
  client::RebootChoice restart;
  restart.restart = true;
  restart.shutdown = false;
  anna_.admin->SendReboot(to_bob_, restart, true);
  ASSERT_TRUE(Until([&] { return !bob_.power.calls.empty(); })) << bob_.client->Log();
  EXPECT_EQ(bob_.power.calls.front().first, client::PowerAction::kReboot);
  EXPECT_EQ(bob_.Confirmations().back(), "TFConfirm.Execute \"Okay to reboot, sent by Anna?\" (no box)");
  ASSERT_TRUE(AuditSaw(1500, 107, "UID-BOB", 2)) << ServerTail();
  EXPECT_EQ(States(1500, "UID-BOB"), (std::vector<std::int32_t>{2, 3}));
  EXPECT_TRUE(Until([&] { return !anna_.InboxSubjects().empty(); }));
  EXPECT_EQ(anna_.InboxSubjects(), std::vector<std::string>{"Reboot Performed:"});
}

// An accepted command that cannot be carried out reports neither done nor refused; the
// receiver logs why, and the sender's notice says it failed, not that it was ignored.
TEST_F(RemoteAdminE2E, AnAcceptedCommandThatFailsSaysSo) {
  // The program does not exist, and the power double refuses. Each command is answered Yes, so
  // both fail after being accepted.
  const std::string missing = bob_.client->folder() + "no such program";
  const std::string run_line = "\"" + missing + "\" now";
  bob_.power.succeed = false;
  bob_.Answer(ConfirmAnswer::kYes);
  anna_.admin->SendRun(to_bob_, run_line, true);
  ASSERT_TRUE(Until([&] { return anna_.InboxSubjects().size() == 1; })) << bob_.client->Log();
  bob_.Answer(ConfirmAnswer::kYes);
  anna_.admin->SendReboot(to_bob_, client::RebootChoice{}, true);
  ASSERT_TRUE(Until([&] { return anna_.InboxSubjects().size() == 2; })) << bob_.client->Log();
  const std::vector<std::string> subjects = anna_.InboxSubjects();
  EXPECT_TRUE(std::find(subjects.begin(), subjects.end(), "Run Failed: (" + run_line + ")") != subjects.end())
      << ::testing::PrintToString(subjects);
  EXPECT_TRUE(std::find(subjects.begin(), subjects.end(), "Reboot Failed:") != subjects.end())
      << ::testing::PrintToString(subjects);
  // Each receipt stops at 2, with neither 3 nor 4, matching "neither done nor refused".
  ASSERT_TRUE(AuditSaw(1400, 104, "UID-BOB", 1) && AuditSaw(1500, 107, "UID-BOB", 1)) << ServerTail();
  EXPECT_EQ(States(1400, "UID-BOB"), std::vector<std::int32_t>{2});
  EXPECT_EQ(States(1500, "UID-BOB"), std::vector<std::int32_t>{2});
  const std::string log = bob_.client->Log();
  EXPECT_NE(log.find("could not start"), std::string::npos) << log;
  EXPECT_NE(log.find("the system refused the reboot"), std::string::npos) << log;
  // Both failures were meant; the fixture looks for unexpected ones.
  std::ofstream(bob_.client->folder() + "Tavrel.log", std::ios::trunc);
}

TEST_F(RemoteAdminE2E, TheDialogListsTwoRespondersClosesAProbeAndIgnoresLateAnswers) {
  // The first probe has no _NET_WM_PID; the second carries the test's pid. Carl's double lists id
  // 7 with the same title as the first probe, and id 8, "Carl Only".
  const ProbeWindow probe(display_, "Probe Window 42", 0);
  const ProbeWindow own(display_, "Probe Window 42 of the client", static_cast<long>(::getpid()));
  carl_windows_.windows = {{7, "Probe Window 42", 0}, {8, "Carl Only", 0}};
  RecipientList both{{"Bob", {"UID-BOB"}}, {"Carl", {"UID-CARL"}}};

  w::AdminWiring wiring;
  wiring.admin = anna_.admin;
  wiring.store = &anna_.rt().store();
  wiring.log = &anna_.rt().log();
  // Captures both by reference, so reassigning both later changes the recipients of the next
  // search.
  wiring.recipients = [&] { return std::optional<RecipientList>(both); };
  w::TFAdmin* dialog = w::CreateAdmin(std::move(wiring));
  ASSERT_NE(dialog, nullptr);
  dialog->show();
  QTreeWidget* list = dialog->ui()->TProcess;
  const auto rows = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = list->topLevelItem(i);
      out.push_back((row->text(0) + "|" + row->text(1) + "|" + row->text(2)).toStdString());
    }
    return out;
  };
  dialog->ui()->ESearch->setText("*probe*");
  QTest::mouseClick(dialog->ui()->BSearch, Qt::LeftButton);
  // Each row is title|responder count|responders. The lowercase pattern matches "Probe", and Bob's
  // real window and Carl's listed one merge into a single row with count 2.
  const std::vector<std::string> expected = {"Probe Window 42 of the client|1|Bob", "Probe Window 42|2|Bob; Carl"};
  ASSERT_TRUE(Until([&] {
    return rows().size() == 2 && list->topLevelItem(0)->text(1) == "2";
  })) << bob_.client->Log() << carl_.client->Log();
  std::vector<std::string> sorted = rows();
  std::sort(sorted.begin(), sorted.end());
  // The two answers come in either order.
  if (sorted.size() == 2 && sorted[1] == "Probe Window 42|2|Carl; Bob") sorted[1] = "Probe Window 42|2|Bob; Carl";
  EXPECT_EQ(sorted, expected);
  // Screenshots are taken only when TAVREL_SHOTS names a folder; the tasks page is selected again
  // afterwards.
  if (const char* shots = std::getenv("TAVREL_SHOTS")) {
    QTest::qWait(200);
    EXPECT_TRUE(dialog->grab().save(QString::fromLocal8Bit(shots) + "/remote_admin.png"));
    for (QWidget* page : {dialog->ui()->TRun, dialog->ui()->TReboot}) {
      dialog->ui()->PAdmin->setCurrentWidget(page);
      QTest::qWait(100);
      EXPECT_TRUE(dialog->grab().save(QString::fromLocal8Bit(shots) + "/remote_admin_" + page->objectName() + ".png"));
    }
    dialog->ui()->PAdmin->setCurrentWidget(dialog->ui()->TTasks);
  }

  // A second search empties the list; an answer to the first one is then ignored.
  const std::string first = dialog->QueryID();
  dialog->ui()->ESearch->setText("nothing matches this");
  dialog->BSearchClick();
  EXPECT_EQ(list->topLevelItemCount(), 0);
  auto mallory = Scripted("UID-MAL", "Mallory");
  ASSERT_TRUE(mallory);
  // Mallory answers both the old and the current query. Only the "Fresh" answer is listed, and it
  // is named Mallory rather than "Claimed Name".
  for (const std::string& query : {first, dialog->QueryID()}) {
    const std::string channel = CreateUniqueID();
    TaggedRecord answer = TaggedRecord::WithMessage(105);
    answer.AddString(9, channel).AddString(10, "UID-MAL").AddString(106, query).AddString(100, "Claimed Name");
    answer.AddString(103, query == first ? "Late" : "Fresh");
    EXPECT_TRUE(mallory->Send(JoinOf(channel, "UID-ANNA")));
    EXPECT_TRUE(mallory->Send(answer));
  }
  ASSERT_TRUE(Until([&] { return list->topLevelItemCount() == 1; })) << anna_.client->Log();
  // The responder is named by the receiver's directory, not by the answer.
  EXPECT_EQ(rows(), std::vector<std::string>{"Fresh|1|Mallory"});

  // A search that names the searcher lists its own windows too.
  const RecipientList others = both;
  // Anna alone receives this search; her window double is Carl's, so "carl*" yields the single row
  // "Carl Only".
  both = {{"Anna", {"UID-ANNA"}}};
  dialog->ui()->ESearch->setText("carl*");
  dialog->BSearchClick();
  ASSERT_TRUE(Until([&] { return rows().size() == 1; })) << anna_.client->Log();
  EXPECT_EQ(rows(), std::vector<std::string>{"Carl Only|1|Anna"});
  both = others;

  // Close the probe through Bob (the dialog then closes): only the probe that is not the
  // client's own gets the request.
  dialog->ui()->ESearch->setText("*");
  dialog->BSearchClick();
  // Three rows: the client-owned probe from Bob, the merged probe from Bob and Carl, and "Carl
  // Only" from Carl.
  ASSERT_TRUE(Until([&] { return rows().size() == 3; })) << bob_.client->Log();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    list->topLevelItem(i)->setSelected(list->topLevelItem(i)->text(0) == "Probe Window 42");
  bob_.Answer(ConfirmAnswer::kYes);
  carl_.Answer(ConfirmAnswer::kNo);
  dialog->ui()->PAdmin->setCurrentWidget(dialog->ui()->TTasks);
  QTest::mouseClick(dialog->ui()->BSend, Qt::LeftButton);
  // Bob's Yes closes his X probe, giving one close request. Carl's No leaves his double untouched,
  // and the window carrying the test's pid gets no request.
  ASSERT_TRUE(Until([&] { return DeleteRequests(probe.id()) == 1; })) << bob_.client->Log();
  ASSERT_TRUE(AuditSaw(1600, 111, "UID-BOB", 2));
  ASSERT_TRUE(AuditSaw(1600, 111, "UID-CARL", 2));
  EXPECT_EQ(States(1600, "UID-BOB"), (std::vector<std::int32_t>{2, 3}));
  // Carl's refusal records 2 and then 4, while Bob's closing records 2 and then 3.
  EXPECT_EQ(States(1600, "UID-CARL"), (std::vector<std::int32_t>{2, 4}));
  EXPECT_TRUE(carl_windows_.closed.empty());
  EXPECT_EQ(DeleteRequests(own.id()), 0);
}

}  // namespace
}  // namespace tavrel::e2e
