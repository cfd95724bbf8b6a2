#include "client/collab/remote_admin_system.h"

// Qt first: Xlib defines macros (Bool, Status, None) that Qt's headers also use.
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/program_launcher.h"

namespace tavrel::client {
namespace {

class DesktopStarter final : public ProgramStarter {
 public:
  bool Start(const std::string& file, const std::vector<std::string>& arguments) override {
    const std::string program = platform::FindExecutable(file);
    if (!program.empty()) return launcher_.StartDetached(program, arguments, {});
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    // An absolute path never reads as one of the opener's switches.
    return Open(std::filesystem::absolute(file, error).string());
  }
  bool OpenLink(const std::string& link) override { return Open(link); }

 private:
  // The desktop's opener for a file, folder or web address.
  bool Open(const std::string& target) { return launcher_.StartDetached("xdg-open", {target}, {}); }

  platform::PosixProgramLauncher launcher_;
};

class LogindPower final : public PowerControl {
 public:
  bool Exit(PowerAction action, bool force) override {
    (void)force;  // logind has no forced variant for an unprivileged caller; polkit decides
    QDBusInterface manager(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QDBusConnection::systemBus());
    if (!manager.isValid()) return false;
    switch (action) {
      case PowerAction::kReboot: return Ok(manager.call(QStringLiteral("Reboot"), false));
      case PowerAction::kPowerOff: return Ok(manager.call(QStringLiteral("PowerOff"), false));
      case PowerAction::kLogOff: {
        const QDBusReply<QDBusObjectPath> session =
            manager.call(QStringLiteral("GetSessionByPID"), static_cast<quint32>(::getpid()));
        if (!session.isValid()) return false;
        QDBusInterface own(QStringLiteral("org.freedesktop.login1"), session.value().path(),
                           QStringLiteral("org.freedesktop.login1.Session"), QDBusConnection::systemBus());
        return Ok(own.call(QStringLiteral("Terminate")));
      }
    }
    return false;
  }

 private:
  static bool Ok(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }
};

// Xlib's default error handler ends the program; a window that vanished meanwhile must not.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) previous_ = XSetErrorHandler(IgnoreXError);
  }
  ~XDisplay() {
    if (display_ == nullptr) return;
    XSync(display_, False);
    XSetErrorHandler(previous_);
    XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  Display* get() const { return display_; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The items of a property of 32-bit format (windows, atoms, cardinals).
  std::vector<unsigned long> Longs(Window window, const char* name, Atom type) const {
    std::vector<unsigned long> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom(name), 0, 65536, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (actual == type && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
      }
      XFree(data);
    }
    return out;
  }

  std::string Text(Window window, const char* name, Atom type) const {
    std::string out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom(name), 0, 65536, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (actual == type && format == 8) out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  }

  std::string Title(Window window) const {
    std::string title = Text(window, "_NET_WM_NAME", atom("UTF8_STRING"));
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
      title = name;
      XFree(name);
    }
    return title;
  }

 private:
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

class X11Windows final : public DesktopWindows {
 public:
  std::vector<DesktopWindow> List() override {
    std::vector<DesktopWindow> out;
    XDisplay x;
    if (x.get() == nullptr) return out;
    const Window root = DefaultRootWindow(x.get());
    std::vector<unsigned long> windows = x.Longs(root, "_NET_CLIENT_LIST", XA_WINDOW);
    if (windows.empty()) {
      // No window manager keeps a client list: the mapped children of the root.
      Window root_back = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x.get(), root, &root_back, &parent, &children, &count) != 0 && children != nullptr) {
        for (unsigned int i = 0; i < count; ++i) {
          XWindowAttributes attributes{};
          if (XGetWindowAttributes(x.get(), children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
              attributes.override_redirect == False) {
            windows.push_back(children[i]);
          }
        }
        XFree(children);
      }
    }
    const std::string host = HostName();
    for (const unsigned long id : windows) {
      DesktopWindow w;
      w.id = id;
      w.title = x.Title(id);
      if (w.title.empty()) continue;
      // A process id names a process of this machine only.
      const std::string machine = x.Text(id, "WM_CLIENT_MACHINE", XA_STRING);
      const auto pid = x.Longs(id, "_NET_WM_PID", XA_CARDINAL);
      if (!pid.empty() && (machine.empty() || machine == host)) w.pid = static_cast<std::int64_t>(pid.front());
      out.push_back(std::move(w));
    }
    return out;
  }

  bool Close(std::uint64_t id) override {
    XDisplay x;
    if (x.get() == nullptr) return false;
    const Window root = DefaultRootWindow(x.get());
    const Window window = static_cast<Window>(id);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.format = 32;
    const auto supported = x.Longs(root, "_NET_SUPPORTED", XA_ATOM);
    const Atom net_close = x.atom("_NET_CLOSE_WINDOW");
    if (std::find(supported.begin(), supported.end(), net_close) != supported.end()) {
      event.xclient.window = window;
      event.xclient.message_type = net_close;
      event.xclient.data.l[0] = CurrentTime;
      event.xclient.data.l[1] = 2;  // from a pager-like tool: the user's own request
      const bool sent = XSendEvent(x.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
      XFlush(x.get());
      return sent;
    }
    // No window manager: the window's own close protocol.
    const Atom delete_window = x.atom("WM_DELETE_WINDOW");
    const auto protocols = x.Longs(window, "WM_PROTOCOLS", XA_ATOM);
    if (std::find(protocols.begin(), protocols.end(), delete_window) == protocols.end()) return false;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("WM_PROTOCOLS");
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x.get(), window, False, NoEventMask, &event) != 0;
    XFlush(x.get());
    return sent;
  }
};

class ProcProcesses final : public Processes {
 public:
  std::int64_t Owner(std::int64_t pid) override {
    if (pid <= 0) return -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream fields(line.substr(4));
      std::int64_t real = -1;
      fields >> real;
      return fields ? real : -1;
    }
    return -1;
  }
  bool Terminate(std::int64_t pid) override { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }
};

}  // namespace

std::unique_ptr<ProgramStarter> MakeDesktopStarter() { return std::make_unique<DesktopStarter>(); }
std::unique_ptr<PowerControl> MakeLogindPower() { return std::make_unique<LogindPower>(); }
std::unique_ptr<DesktopWindows> MakeX11Windows() { return std::make_unique<X11Windows>(); }
std::unique_ptr<Processes> MakeProcProcesses() { return std::make_unique<ProcProcesses>(); }

}  // namespace tavrel::client
