// The real TavrelRem as host and as viewer on two Xvfb displays, and the real Lumivar on a
// third: pixels, clicks, stretch, disconnect, the second copy, the control message and the
// logon-desktop forwarding with its sender check. Screenshots of the viewer go to the build
// folder (rem_viewer_normal.png, rem_viewer_stretched.png, rem_viewer_disconnected.png).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <QElapsedTimer>
#include <QImage>
#include <QTcpSocket>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>

#include "platform/settings_store.h"
#include "platform/window_title.h"
#include "protocol/envelope.h"
#include "remote/link_messages.h"
#include "remote/lumivar/lumivar_service.h"
#include "remote/viewer_link.h"
#include "tests/remote/remote_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/private_bus.h"
#include "tests/support/xvfb_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

using namespace tavrel;
using namespace tavrel::remote;
using tavrel::test_support::ReservedPort;

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "rem_program_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  // Windows of the programs may go while the tree is walked: such errors are not failures.
  static const bool quiet = (XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }), true);
  (void)quiet;
  return app;
}

bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ::usleep(20000);
  }
  return true;
}

// One program run with its own environment additions; its output goes to a file.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<std::string> all{program};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() { Kill(SIGKILL); }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ProgramPath(const char* name) { return std::string(TAVREL_REM_BINARY_DIR) + "/" + name; }

QImage ScreenImage(Display* dpy) {
  const int s = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, s), h = DisplayHeight(dpy, s);
  XImage* img = XGetImage(dpy, RootWindow(dpy, s), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  QImage out(w, h, QImage::Format_RGB32);
  // Pixel values as colours, through the display's colour map (any depth).
  std::map<unsigned long, QRgb> colours;
  const Colormap map = DefaultColormap(dpy, s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      auto it = colours.find(p);
      if (it == colours.end()) {
        XColor c{};
        c.pixel = p;
        XQueryColor(dpy, map, &c);
        it = colours.emplace(p, qRgb(c.red >> 8, c.green >> 8, c.blue >> 8)).first;
      }
      out.setPixel(x, y, it->second);
    }
  XDestroyImage(img);
  return out;
}

// The first pixel of a colour in reading order (its top-left corner for a rectangle).
std::optional<QPoint> Find(const QImage& img, QRgb colour, bool last = false) {
  std::optional<QPoint> found;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) {
        if (!last) return QPoint(x, y);
        found = QPoint(x, y);
      }
  return found;
}

// Colours the lossy default encoding carries exactly.
constexpr QRgb kBackground = 0x4080C0, kTopLeft = 0xF00000, kBottomRight = 0x00F000;
constexpr QRgb kBlocks[] = {0x0000F0, 0xF0F000, 0x808080, 0x000000, 0xF0F0F0, 0x60A020};

// The host's desktop: a full-screen window with markers in two corners and coloured blocks;
// it reports where the mouse clicks it.
struct Scene {
  explicit Scene(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
    if (!dpy) return;
    const int s = DefaultScreen(dpy);
    w = DisplayWidth(dpy, s);
    h = DisplayHeight(dpy, s);
    win = XCreateSimpleWindow(dpy, RootWindow(dpy, s), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0,
                              Pixel(kBackground));
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XSelectInput(dpy, win, ButtonPressMask | KeyPressMask | KeyReleaseMask);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, Pixel(kTopLeft));
    XFillRectangle(dpy, win, gc, 0, 0, 20, 20);
    XSetForeground(dpy, gc, Pixel(kBottomRight));
    XFillRectangle(dpy, win, gc, w - 20, h - 20, 20, 20);
    for (int i = 0; i < 6; ++i) {
      XSetForeground(dpy, gc, Pixel(kBlocks[i]));
      XFillRectangle(dpy, win, gc, 40 + 90 * i, 60 + 50 * (i % 3), 70, 120);
    }
    XSetForeground(dpy, gc, Pixel(0));
    const std::string text = "Tavrel host desktop";
    XDrawString(dpy, win, gc, 240, 400, text.c_str(), static_cast<int>(text.size()));
    XFreeGC(dpy, gc);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~Scene() {
    if (dpy) XCloseDisplay(dpy);
  }
  unsigned long Pixel(QRgb rgb) {
    XColor c{};
    c.red = static_cast<unsigned short>(qRed(rgb) * 257);
    c.green = static_cast<unsigned short>(qGreen(rgb) * 257);
    c.blue = static_cast<unsigned short>(qBlue(rgb) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
    return c.pixel;
  }
  // The next click on the window, within the bounded wait.
  std::optional<QPoint> NextClick() {
    std::optional<QPoint> at;
    WaitFor([&] {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == ButtonPress) at = QPoint(e.xbutton.x, e.xbutton.y);
      }
      return at.has_value();
    }, 20000);
    return at;
  }
  // Key events as "+name" / "-name", gathered until `count` arrived or the wait ends.
  std::vector<std::string> Keys(std::size_t count) {
    std::vector<std::string> keys;
    WaitFor([&] {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        keys.push_back(std::string(e.type == KeyPress ? "+" : "-") + (name ? name : "?"));
      }
      return keys.size() >= count;
    }, 15000);
    return keys;
  }
  // The text typed into the window so far: what its key presses spell in the current modifiers.
  const std::string& Text() {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type != KeyPress) continue;
      char buffer[8] = {};
      KeySym sym = NoSymbol;
      const int n = XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
      if (sym == XK_Return) text += '\n';
      else if (sym == XK_KP_Enter) text += "<KP_Enter>";
      else if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // A child window of the scene with a named cursor of the font.
  void CursorArea(QRect area, unsigned shape, const char* name) {
    const Window child = XCreateSimpleWindow(dpy, win, area.x(), area.y(), static_cast<unsigned>(area.width()),
                                             static_cast<unsigned>(area.height()), 0, 0, Pixel(kBlocks[4]));
    const Cursor cursor = XCreateFontCursor(dpy, shape);
    XFixesSetCursorName(dpy, cursor, name);
    XDefineCursor(dpy, child, cursor);
    XMapRaised(dpy, child);
    XSync(dpy, False);
  }
  Display* dpy = nullptr;
  Window win = 0;
  int w = 0, h = 0;
  std::string text;
};

// The keys that are down on a display, by key code.
std::vector<int> KeysDown(Display* dpy) {
  char map[32] = {};
  XQueryKeymap(dpy, map);
  std::vector<int> down;
  for (int i = 0; i < 256; ++i)
    if (map[i / 8] & (1 << (i % 8))) down.push_back(i);
  return down;
}

// One keystroke as a person types it: Shift where the symbol needs it; `shift_first`: Shift is
// let go before the key.
void Type(Display* dpy, KeySym sym, bool shift_first) {
  // The main block's key for the symbol, as a person types it ("(" is Shift+9, not the
  // keypad's parenthesis; "<" is Shift+comma).
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeyCode code = 0;
  bool shifted = false;
  for (int k = min; k <= max && code == 0; ++k)
    for (unsigned level = 0; level < 2 && code == 0; ++level)
      if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(k), 0, level) == sym) {
        code = static_cast<KeyCode>(k);
        shifted = level == 1;
      }
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  // A press in the same millisecond as the release before it reads as the key's auto-repeat:
  // the server holds each press back a little, as no typist is that fast.
  if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, 3);
  if (shifted && shift_first) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (shifted && !shift_first) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  XSync(dpy, False);
}

void Click(Display* dpy, QPoint at) {
  XTestFakeMotionEvent(dpy, -1, at.x(), at.y(), CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
}

// A top-level window of the display by its title (searched through the whole tree).
Window FindWindow(Display* dpy, Window under, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(dpy, under, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return under;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, under, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = FindWindow(dpy, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

// What a window manager sends when the user closes a window.
void CloseWindow(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XSync(dpy, False);
}

void Save(const QImage& img, const char* name) { img.save(QString(TAVREL_REM_SHOT_DIR) + "/" + name); }

struct Folder {
  Folder() {
    path = std::filesystem::temp_directory_path() / ("rem_program_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(path / "lock");
    std::filesystem::create_directories(path / "config");
    std::filesystem::create_directories(path / "runtime");
    ::chmod((path / "runtime").c_str(), 0700);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name, const std::string& text) {
    const std::string p = (path / name).string();
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0600);
    return p;
  }
  std::map<std::string, std::string> Env(const std::string& display) const {
    return {{"DISPLAY", display},
            {"TAVREL_LOCK_DIR", (path / "lock").string()},
            {"XDG_CONFIG_HOME", (path / "config").string()},
            {"XDG_RUNTIME_DIR", (path / "runtime").string()},
            {"QT_QPA_PLATFORM", "xcb"}};
  }
  std::filesystem::path path;
  static inline int n = 0;
};

// The host program alone on `display`, admitting the viewer with `token` on the base port held;
// `env` and `switches` add to the usual ones.
Child StandaloneHost(const Folder& folder, const std::string& display, const std::string& token, const ReservedPort& port,
                     const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& switches = {}) {
  std::map<std::string, std::string> all = folder.Env(display);
  all["TAVREL_REM_TOKEN"] = token;
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> args{"/STANDALONE", "/SILENT", "/NOLUMIVAR"};
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back("/BASEPORT=" + std::to_string(port.port()));
  return Child(ProgramPath("program/TavrelRem"), args, all, (folder.path / "host.out").string());
}

// A second copy on `display` viewing the host on `port` with `token`.
Child ViewerOf(const Folder& folder, const std::string& display, const std::string& token, const ReservedPort& port) {
  std::map<std::string, std::string> env = folder.Env(display);
  env["TAVREL_REM_PASSWORD"] = token;
  return Child(ProgramPath("program/TavrelRem"), {"/STANDALONE", "/CONNECT=127.0.0.1:" + std::to_string(port.port())},
               env, (folder.path / "viewer.out").string());
}

// The real Lumivar on a display and a free loopback port, its output in the folder.
struct LumivarRun {
  LumivarRun(const Folder& folder, const std::string& display, uid_t host_user)
      : out((folder.path / "lumivar.out").string()),
        child(ProgramPath("lumivar/lumivar"),
              {"--display=" + display, "--port=" + std::to_string(port), "--host-user=" + std::to_string(host_user)}, {},
              out) {}
  // Whether it came up and took its port.
  bool Listening() const { return WaitFor([&] { return Has("listening"); }); }
  std::string Output() const {
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool Has(const std::string& text) const { return Output().find(text) != std::string::npos; }
  std::string out;
  int port = test_support::FreeUdpPort();
  Child child;
};

// Records as the host forwards them, from a socket of this process that stays open (the service
// looks its owner up after the datagrams arrived).
class ServiceSender {
 public:
  explicit ServiceSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~ServiceSender() { ::close(fd_); }
  void Send(const TaggedRecord& record) {
    for (const Bytes& d : LumivarDatagrams(record.bytes()))
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// logind as the host asks it: seat0's active session and that session's class, which the test
// switches between the greeter and a user's session.
class FakeSeat : public QDBusVirtualObject {
 public:
  std::atomic<bool> greeter{true};
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};  // the host does not wait on the bus: it acts on answers given
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.interface() != QLatin1String("org.freedesktop.DBus.Properties") || m.member() != QLatin1String("Get")) return false;
    const QString property = m.arguments().value(1).toString();
    QVariant value;
    if (m.path() == QLatin1String("/org/freedesktop/login1/seat/seat0") && property == QLatin1String("ActiveSession")) {
      QDBusArgument pair;
      pair.beginStructure();
      pair << QStringLiteral("c1") << QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/c1"));
      pair.endStructure();
      value = QVariant::fromValue(pair);
    } else if (m.path() == QLatin1String("/org/freedesktop/login1/session/c1") && property == QLatin1String("Class")) {
      ++asked;  // before the class is read: an answer counted after a switch gives the new class
      value = greeter ? QStringLiteral("greeter") : QStringLiteral("user");
    } else {
      return false;
    }
    bus.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
    if (property == QLatin1String("Class")) ++answered;
    return true;
  }
};

// The fake service answers on a thread of its own: the host's calls block until answered.
class FakeLogind : public QThread {
 public:
  explicit FakeLogind(std::string address) : address_(std::move(address)) {}
  ~FakeLogind() override {
    quit();
    wait();
  }
  FakeSeat seat;
  std::atomic<bool> ready{false};

 protected:
  void run() override {
    {
      QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("fake-logind"));
      bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &seat, QDBusConnection::SubPath);
      ready = bus.registerService(QStringLiteral("org.freedesktop.login1"));
      exec();
      bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"), QDBusConnection::UnregisterTree);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
  }

 private:
  std::string address_;
};

bool Listens(int port) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return s.waitForConnected(1000);
}

}  // namespace

TEST(RemProgram, HostAndSecondCopyViewerOnTwoDisplays) {
  App();
  test_support::XvfbDisplay host_x("640x480x24"), viewer_x("1024x768x24");
  ASSERT_TRUE(host_x.ok() && viewer_x.ok());
  Scene scene(host_x.name());
  ASSERT_NE(scene.dpy, nullptr);
  Display* vdpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(vdpy, nullptr);
  Folder folder;
  ::setenv("TAVREL_LOCK_DIR", (folder.path / "lock").c_str(), 1);

  ReservedPort port, viewer_port;
  auto host_env = folder.Env(host_x.name());
  host_env["TAVREL_REM_TOKEN"] = "one-time-1";
  Child host(ProgramPath("program/TavrelRem"),
             {"/STANDALONE", "/SILENT", "/NOLUMIVAR", "/NOTIFY", "/LOCALHOST=127.0.0.1",
              "/BASEPORT=" + std::to_string(port.port())},
             host_env, (folder.path / "host.out").string());
  ASSERT_TRUE(WaitFor([] { return platform::WindowWithTitleExists("TavrelRemHost"); })) << "host did not start";
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); }));

  // The second copy: its switches from "/FILE", its password from it too.
  const std::string file = folder.File(
      "viewer.txt", "/STANDALONE\n/CONNECT=\"127.0.0.1:" + std::to_string(port.port()) + "\"\n/PASSWORD=\"one-time-1\"\n" +
                        "/BASEPORT=" + std::to_string(viewer_port.port()) + "\n");
  Child viewer(ProgramPath("program/TavrelRem"), {"/FILE=" + file}, folder.Env(viewer_x.name()),
               (folder.path / "viewer.out").string());

  // The host's pixels in the viewer window: the top-left marker places the picture.
  QImage shot;
  std::optional<QPoint> origin;
  const QPoint samples[] = {{5, 5},     {60, 100},  {150, 150}, {250, 200}, {330, 90},  {420, 140},
                            {500, 250}, {600, 300}, {320, 400}, {630, 470}, {100, 450}, {245, 398}};
  // "/NOTIFY": the strip at the host's top right while the viewer watches.
  QImage host_image;
  const bool strip = WaitFor([&] {
    host_image = ScreenImage(scene.dpy);
    return (host_image.pixel(scene.w - 4, 2) & 0xFFFFFF) == 0x0000FF;
  });
  Save(host_image, "rem_host_notify.png");
  EXPECT_TRUE(strip) << "no notify strip";
  host_image = ScreenImage(scene.dpy);
  const bool shown = WaitFor([&] {
    shot = ScreenImage(vdpy);
    origin = Find(shot, kTopLeft);
    if (!origin) return false;
    for (const QPoint& p : samples) {
      const QPoint v = *origin + p;
      if (!shot.rect().contains(v) || shot.pixel(v) != host_image.pixel(p)) return false;
    }
    return true;
  });
  Save(shot, "rem_viewer_normal.png");
  ASSERT_TRUE(shown) << "the viewer does not show the host's pixels";

  // A click lands at the same point of the host.
  Click(vdpy, *origin + QPoint(321, 211));
  const auto at = scene.NextClick();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, QPoint(321, 211));

  // The second copy is a viewer only: it does not listen.
  EXPECT_FALSE(Listens(viewer_port.port()));
  EXPECT_TRUE(viewer.Running());

  // The host ends: the picture goes white and the status says so.
  host.Kill(SIGKILL);
  EXPECT_TRUE(WaitFor([&] {
    shot = ScreenImage(vdpy);
    return (shot.pixel(*origin + QPoint(5, 5)) & 0xFFFFFF) == 0xFFFFFF &&
           (shot.pixel(*origin + QPoint(250, 200)) & 0xFFFFFF) == 0xFFFFFF;
  }));
  Save(shot, "rem_viewer_disconnected.png");
  EXPECT_TRUE(viewer.Running());

  // The second copy lives as long as its viewer window.
  const Window window = FindWindow(vdpy, DefaultRootWindow(vdpy), "Remote Control");
  ASSERT_NE(window, 0u);
  CloseWindow(vdpy, window);
  EXPECT_TRUE(WaitFor([&] { return !viewer.Running(); }, 15000));
  XCloseDisplay(vdpy);
}

TEST(RemProgram, StretchMapsTheCentreAndControlCloseEndsTheHost) {
  App();
  test_support::XvfbDisplay host_x("800x600x24"), viewer_x("1024x768x24");
  ASSERT_TRUE(host_x.ok() && viewer_x.ok());
  Scene scene(host_x.name());
  ASSERT_NE(scene.dpy, nullptr);
  Display* vdpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(vdpy, nullptr);
  Folder folder;
  Folder viewer_folder;  // its own locks: a first copy, viewer by "/CONNECT"
  ::setenv("TAVREL_LOCK_DIR", (folder.path / "lock").c_str(), 1);
  platform::SettingsStore((viewer_folder.path / "config").string())
      .WriteBool("Software\\Corvane\\TavrelRem\\Settings1", "BStretch.Down", true);

  ReservedPort port;
  const std::string token_file = folder.File("host.txt", "/TOKEN=one-time-2\n");
  Child host(ProgramPath("program/TavrelRem"),
             {"/STANDALONE", "/SILENT", "/NOLUMIVAR", "/BASEPORT=" + std::to_string(port.port()), "/FILE=" + token_file},
             folder.Env(host_x.name()), (folder.path / "host.out").string());
  ASSERT_TRUE(WaitFor([] { return platform::WindowWithTitleExists("TavrelRemHost"); }));
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); }));
  auto viewer_env = viewer_folder.Env(viewer_x.name());
  viewer_env["TAVREL_REM_PASSWORD"] = "one-time-2";
  Child viewer(ProgramPath("program/TavrelRem"),
               {"/STANDALONE", "/NOLUMIVAR", "/SILENT", "/BASEPORT=" + std::to_string(port.port()), "/CONNECT=127.0.0.1"},
               viewer_env, (viewer_folder.path / "viewer.out").string());

  // Stretched: both corner markers are inside the window and the picture is smaller than the host.
  QImage shot;
  std::optional<QPoint> tl, br;
  const bool shown = WaitFor([&] {
    shot = ScreenImage(vdpy);
    tl = Find(shot, kTopLeft);
    br = Find(shot, kBottomRight, true);
    return tl && br && br->x() - tl->x() < scene.w - 10;
  });
  Save(shot, "rem_viewer_stretched.png");
  ASSERT_TRUE(shown) << "no stretched picture";
  const QPoint centre((tl->x() + br->x()) / 2, (tl->y() + br->y()) / 2);
  Click(vdpy, centre);
  const auto at = scene.NextClick();
  ASSERT_TRUE(at.has_value());
  EXPECT_NEAR(at->x(), scene.w / 2, 3);
  EXPECT_NEAR(at->y(), scene.h / 2, 3);

  // Control commands 101 and 100: input is ignored while locked, replayed again once unlocked.
  // The lock and the viewer's clicks travel different ways, and a click may reach the scene late:
  // clicks go on at the corner until one does not come back soon, then the unlock is clicked at
  // the centre. The host replays the viewer's input in order, so every corner click it replayed
  // is in the scene before the centre's: fewer of them than were sent proves some were ignored,
  // even after the unlock. A round where all came back (the lock was late) is run again.
  const auto corner_click = [&](const XEvent& e) { return e.xbutton.x < scene.w / 4 && e.xbutton.y < scene.h / 4; };
  std::optional<QPoint> unlocked;
  int sent = 0, came = 0;
  for (int round = 0; round < 5 && !(unlocked && came < sent); ++round) {
    ASSERT_TRUE(platform::SendToWindowWithTitle("TavrelRemHost", "CONTROL 101"));
    sent = came = 0;
    unlocked.reset();
    for (bool quiet = false; sent < 50 && !quiet;) {
      Click(vdpy, *tl + QPoint(10, 10));
      ++sent;
      quiet = true;
      WaitFor([&] {
        XEvent e;
        while (XCheckTypedWindowEvent(scene.dpy, scene.win, ButtonPress, &e) == True) {
          ++came;
          quiet = false;
        }
        return !quiet;
      }, 300);
    }
    ASSERT_TRUE(platform::SendToWindowWithTitle("TavrelRemHost", "CONTROL 100"));
    WaitFor([&] {
      Click(vdpy, centre);
      WaitFor([&] {
        XEvent e;
        while (!unlocked && XCheckTypedWindowEvent(scene.dpy, scene.win, ButtonPress, &e) == True) {
          if (corner_click(e)) {
            ++came;
          } else {
            unlocked = QPoint(e.xbutton.x, e.xbutton.y);
          }
        }
        return unlocked.has_value();
      }, 300);
      return unlocked.has_value();
    }, 15000);
    ASSERT_TRUE(unlocked.has_value()) << "clicks not replayed after unlock";
  }
  EXPECT_LT(came, sent) << "clicks replayed while locked";
  EXPECT_NEAR(unlocked->x(), scene.w / 2, 3);
  EXPECT_NEAR(unlocked->y(), scene.h / 2, 3);

  // Control command 102: the host has no viewer window, so it ends.
  ASSERT_TRUE(platform::SendToWindowWithTitle("TavrelRemHost", "CONTROL 102"));
  EXPECT_TRUE(WaitFor([&] { return !host.Running(); }, 15000));

  // In a copy that shows a viewer window, 102 closes that window first (no "/CLOSE": the
  // program stays), and then the program.
  ::setenv("TAVREL_LOCK_DIR", (viewer_folder.path / "lock").c_str(), 1);
  ASSERT_NE(FindWindow(vdpy, DefaultRootWindow(vdpy), "Remote Control"), 0u);
  ASSERT_TRUE(platform::SendToWindowWithTitle("TavrelRemHost", "CONTROL 102"));
  EXPECT_TRUE(WaitFor([&] { return FindWindow(vdpy, DefaultRootWindow(vdpy), "Remote Control") == 0; }, 15000));
  EXPECT_TRUE(viewer.Running());
  ASSERT_TRUE(platform::SendToWindowWithTitle("TavrelRemHost", "CONTROL 102"));
  EXPECT_TRUE(WaitFor([&] { return !viewer.Running(); }, 15000));
  XCloseDisplay(vdpy);
}

// A viewer started on the machine whose host holds the base port: it shows the host, and the port
// it cannot have is no error in its log.
TEST(RemProgram, AViewerBesideTheLocalHostLogsNoPortInUse) {
  App();
  test_support::XvfbDisplay host_x("640x480x24"), viewer_x("800x600x24");
  ASSERT_TRUE(host_x.ok() && viewer_x.ok());
  Scene scene(host_x.name());
  ASSERT_NE(scene.dpy, nullptr);
  Display* vdpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(vdpy, nullptr);
  Folder folder;
  Folder viewer_folder;  // its own locks: a first copy, viewer by "/CONNECT"
  ReservedPort port;
  Child host = StandaloneHost(folder, host_x.name(), "one-time-4", port);
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); })) << "host did not start";

  // The viewer's program in a folder of its own, where it writes its own log.
  const std::filesystem::path program = viewer_folder.path / "TavrelRem";
  std::filesystem::copy_file(ProgramPath("program/TavrelRem"), program);
  auto env = viewer_folder.Env(viewer_x.name());
  env["TAVREL_REM_PASSWORD"] = "one-time-4";
  Child viewer(program.string(),
               {"/STANDALONE", "/NOLUMIVAR", "/SILENT", "/BASEPORT=" + std::to_string(port.port()), "/CONNECT=127.0.0.1"},
               env, (viewer_folder.path / "viewer.out").string());
  EXPECT_TRUE(WaitFor([&] { return Find(ScreenImage(vdpy), kTopLeft).has_value(); })) << "the viewer shows no picture";
  const Window window = FindWindow(vdpy, DefaultRootWindow(vdpy), "Remote Control");
  ASSERT_NE(window, 0u);
  CloseWindow(vdpy, window);
  EXPECT_TRUE(WaitFor([&] { return FindWindow(vdpy, DefaultRootWindow(vdpy), "Remote Control") == 0; }, 15000));
  viewer.Kill(SIGTERM);
  XCloseDisplay(vdpy);

  std::ifstream in(viewer_folder.path / "TavrelRem.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("already in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("Initialize sTCP"), std::string::npos) << log;
}

// The menu entry "Tavrel Remote Control" (its command as the desktop file has it) opens the
// viewer with its address box, on a desktop with no tray; closing the viewer ends the program.
TEST(RemProgram, TheMenuEntryOpensTheViewersAddressBox) {
  App();
  std::ifstream entry(std::string(TAVREL_SOURCE_DIR) + "/remote/program/tavrelrem.desktop");
  std::string line, exec;
  while (std::getline(entry, line)) {
    if (line.starts_with("Exec=")) exec = line.substr(5);
  }
  std::vector<std::string> args;
  std::istringstream words(exec);
  for (std::string word; words >> word;) args.push_back(word);
  ASSERT_FALSE(args.empty());
  ASSERT_EQ(args.front(), "TavrelRem");
  args.erase(args.begin());
  test_support::XvfbDisplay x("800x600x24");
  ASSERT_TRUE(x.ok());
  Display* dpy = XOpenDisplay(x.name().c_str());
  ASSERT_NE(dpy, nullptr);
  Folder folder;
  ReservedPort port;
  args.push_back("/NOLUMIVAR");
  args.push_back("/BASEPORT=" + std::to_string(port.port()));
  Child rem(ProgramPath("program/TavrelRem"), args, folder.Env(x.name()), (folder.path / "rem.out").string());
  Window viewer = 0;
  ASSERT_TRUE(WaitFor([&] {
    viewer = FindWindow(dpy, DefaultRootWindow(dpy), "Remote Control");
    XWindowAttributes shown{};
    return viewer != 0 && XGetWindowAttributes(dpy, viewer, &shown) != 0 && shown.map_state == IsViewable;
  })) << "no window a user can see";
  // Drawn once something other than the bare black screen shows.
  QImage screen;
  EXPECT_TRUE(WaitFor([&] {
    screen = ScreenImage(dpy);
    return screen.pixel(screen.width() / 2, screen.height() / 2) != qRgb(0, 0, 0);
  }, 10000));
  Save(screen, "rem_menu_entry.png");
  EXPECT_TRUE(rem.Running());
  CloseWindow(dpy, viewer);
  EXPECT_TRUE(WaitFor([&] { return !rem.Running(); }, 15000));
  XCloseDisplay(dpy);
}

TEST(RemProgram, WithoutTheClientItAsksAndEnds) {
  App();
  test_support::XvfbDisplay x("640x480x24");
  ASSERT_TRUE(x.ok());
  Display* dpy = XOpenDisplay(x.name().c_str());
  ASSERT_NE(dpy, nullptr);
  Folder folder;
  ReservedPort port;
  Child rem(ProgramPath("program/TavrelRem"), {"/NOLUMIVAR", "/SILENT", "/BASEPORT=" + std::to_string(port.port())},
            folder.Env(x.name()), (folder.path / "rem.out").string());
  Window box = 0;
  ASSERT_TRUE(WaitFor([&] { return (box = FindWindow(dpy, DefaultRootWindow(dpy), "Tavrel")) != 0; }));
  EXPECT_FALSE(Listens(port.port()));
  Save(ScreenImage(dpy), "rem_client_question.png");
  // "No" has the focus: Return answers it, and the program ends.
  XSetInputFocus(dpy, box, RevertToParent, CurrentTime);
  const KeyCode enter = XKeysymToKeycode(dpy, XK_Return);
  XTestFakeKeyEvent(dpy, enter, True, CurrentTime);
  XTestFakeKeyEvent(dpy, enter, False, CurrentTime);
  XSync(dpy, False);
  EXPECT_TRUE(WaitFor([&] { return !rem.Running(); }, 15000));
  XCloseDisplay(dpy);
}

TEST(RemProgram, CtrlAltDelReachesLumivarAndOtherUsersAreDropped) {
  App();
  test_support::XvfbDisplay x("320x240x24");
  ASSERT_TRUE(x.ok());
  Scene greeter(x.name());
  ASSERT_NE(greeter.dpy, nullptr);
  Folder folder;
  ::setenv("TAVREL_LOCK_DIR", (folder.path / "lock").c_str(), 1);

  constexpr uid_t kHostUser = 65534, kOtherUser = 54321;
  LumivarRun lumivar(folder, x.name(), kHostUser);
  ASSERT_TRUE(lumivar.Listening());
  const int udp_port = lumivar.port;

  ReservedPort port;
  Child host = StandaloneHost(folder, x.name(), "one-time-3", port, {{"TAVREL_LUMIVAR_PORT", std::to_string(udp_port)}});
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); }));

  // A viewer presses Ctrl+Alt+Del; the host forwards it whatever the input desktop.
  test::SocketViewer viewer(static_cast<quint16>(port.port()), "one-time-3");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing(); }));
  viewer.Send(TaggedRecord::WithMessage(kCtrlAltDel));
  EXPECT_EQ(greeter.Keys(6), (std::vector<std::string>{"+Control_L", "+Alt_L", "+Delete", "-Delete", "-Alt_L", "-Control_L"}));

  // A good record from a socket of another user is dropped and logged; the host's user is served.
  auto send_as = [&](uid_t uid, std::int32_t key) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      sockaddr_in to = local;
      to.sin_port = htons(static_cast<std::uint16_t>(udp_port));
      Bytes packet = KeyRecord(kKeyDown, key, kShiftBit).bytes();
      AppendEnvelopeTrailer(packet, CipherMarkerFor(kCipherNone));
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::sendto(fd, "EOL", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::usleep(200000);  // the socket stays in the kernel's table while the service looks it up
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of other users need root to make";
  ASSERT_TRUE(send_as(kOtherUser, 'Q'));
  EXPECT_TRUE(WaitFor([&] { return lumivar.Has("from user " + std::to_string(kOtherUser)); }, 10000));
  ASSERT_TRUE(send_as(kHostUser, 'A'));
  EXPECT_EQ(greeter.Keys(4), (std::vector<std::string>{"+Shift_L", "+a", "-a", "-Shift_L"}));
}

TEST(RemProgram, InputReachesTheGreeterWhileItHasTheSeat) {
  App();
  test_support::XvfbDisplay host_x("320x240x24"), greeter_x("320x240x24");
  ASSERT_TRUE(host_x.ok() && greeter_x.ok());
  Scene desktop(host_x.name()), greeter(greeter_x.name());
  ASSERT_TRUE(desktop.dpy && greeter.dpy);
  test_support::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeLogind logind(bus.address());
  logind.seat.moveToThread(&logind);
  logind.start();
  ASSERT_TRUE(WaitFor([&] { return logind.ready.load(); }));
  Folder folder;
  ::setenv("TAVREL_LOCK_DIR", (folder.path / "lock").c_str(), 1);
  LumivarRun lumivar(folder, greeter_x.name(), ::geteuid());
  ASSERT_TRUE(lumivar.Listening());
  const int udp_port = lumivar.port;

  ReservedPort port;
  Child host = StandaloneHost(folder, host_x.name(), "one-time-5", port,
                              {{"TAVREL_LUMIVAR_PORT", std::to_string(udp_port)}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); }));
  test::SocketViewer viewer(static_cast<quint16>(port.port()), "one-time-5");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing() && logind.seat.answered > 0; }));

  // The greeter has the seat: the mouse and the keys reach it through the service.
  viewer.Send(MousePosRecord(100, 80));
  viewer.Send(MouseRecord(kMouseDown, 100, 80, 0, 0));
  viewer.Send(MouseRecord(kMouseUp, 100, 80, 0, 0));
  EXPECT_EQ(greeter.NextClick(), QPoint(100, 80));
  viewer.Send(KeyRecord(kKeyDown, 'G', kShiftBit));
  viewer.Send(KeyRecord(kKeyUp, 'G', kShiftBit));
  EXPECT_EQ(greeter.Keys(4), (std::vector<std::string>{"+Shift_L", "+g", "-g", "-Shift_L"}));

  // A user's session takes the seat back: keys stay on the host's own desktop, and only
  // Ctrl+Alt+Del still goes to the service.
  logind.seat.greeter = false;
  const int asked = logind.seat.asked;
  ASSERT_TRUE(WaitFor([&] { return logind.seat.asked > asked && logind.seat.answered > asked; }));
  // The host asks again only once it has taken the last answer: a later question, which input
  // brings, shows the new class is in force (an answer given is not yet one taken).
  const int answered = logind.seat.asked;
  ASSERT_TRUE(WaitFor([&] {
    viewer.Send(MousePosRecord(10, 10));
    return logind.seat.asked > answered;
  }));
  viewer.Send(KeyRecord(kKeyDown, 'Q', 0));
  viewer.Send(KeyRecord(kKeyUp, 'Q', 0));
  // (The host replays every key on its own desktop as well.)
  EXPECT_EQ(desktop.Keys(6), (std::vector<std::string>{"+Shift_L", "+g", "-g", "-Shift_L", "+q", "-q"}));
  viewer.Send(TaggedRecord::WithMessage(kCtrlAltDel));
  EXPECT_EQ(greeter.Keys(6), (std::vector<std::string>{"+Control_L", "+Alt_L", "+Delete", "-Delete", "-Alt_L", "-Control_L"}));
}

TEST(RemProgram, LumivarServesTheHostThroughAnotherUsersFlood) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of other users need root to make";
  App();
  test_support::XvfbDisplay x("320x240x24");
  ASSERT_TRUE(x.ok());
  Scene greeter(x.name());
  ASSERT_NE(greeter.dpy, nullptr);
  Folder folder;
  LumivarRun lumivar(folder, x.name(), 65534);
  ASSERT_TRUE(lumivar.Listening());
  const int udp_port = lumivar.port;

  // Another user floods the port at about 20,000 datagrams a second until it is stopped.
  const pid_t flood = ::fork();
  if (flood == 0) {
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(udp_port));
    const std::string junk(384, 'j');
    for (int round = 0; round < 6000; ++round) {
      for (int i = 0; i < 200; ++i) ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::usleep(10000);
    }
    ::_exit(0);
  }
  ASSERT_TRUE(WaitFor([&] { return lumivar.Has("from user 54321"); }));
  // Every one of the host's keystrokes arrives through it.
  ServiceSender host(udp_port);
  for (char key = 'A'; key < 'A' + 10; ++key) {
    host.Send(KeyRecord(kKeyDown, key, 0));
    const std::string name(1, static_cast<char>(key - 'A' + 'a'));
    const std::vector<std::string> got = greeter.Keys(2);
    EXPECT_EQ(got, (std::vector<std::string>{"+" + name, "-" + name}));
  }
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  // The flood cost the log one line, not one per datagram.
  const std::string out = lumivar.Output();
  int lines = 0;
  for (std::size_t at = 0; (at = out.find("dropped", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, 2) << out.substr(0, 2000);
}

class RemProgramDepth : public ::testing::TestWithParam<int> {};

TEST_P(RemProgramDepth, ViewerShowsTheHostAtItsDepth) {
  App();
  const int depth = GetParam();
  test_support::XvfbDisplay host_x("320x240x" + std::to_string(depth)), viewer_x("800x600x24");
  ASSERT_TRUE(host_x.ok() && viewer_x.ok());
  Scene scene(host_x.name());
  ASSERT_NE(scene.dpy, nullptr);
  Display* vdpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(vdpy, nullptr);
  Folder folder;
  ::setenv("TAVREL_LOCK_DIR", (folder.path / "lock").c_str(), 1);
  ReservedPort port;
  Child host = StandaloneHost(folder, host_x.name(), "one-time-4", port);
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); }));
  Child viewer = ViewerOf(folder, viewer_x.name(), "one-time-4", port);
  // The host's colours as its display holds them, within the default encoding's steps.
  const QImage host_image = ScreenImage(scene.dpy).convertToFormat(QImage::Format_RGB32);
  auto close = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 40 && std::abs(qGreen(a) - qGreen(b)) <= 40 && std::abs(qBlue(a) - qBlue(b)) <= 40;
  };
  // In the viewer the picture starts where the window's scroll box does: below the toolbar.
  const QPoint samples[] = {{60, 100}, {150, 150}, {250, 200}, {300, 100}, {10, 230}};
  QImage shot;
  const bool shown = WaitFor([&] {
    shot = ScreenImage(vdpy);
    for (int oy = 0; oy < 80; ++oy) {
      bool all = true;
      for (const QPoint& p : samples) {
        const QPoint v = p + QPoint(0, oy);
        if (!shot.rect().contains(v) || !close(shot.pixel(v), host_image.pixel(p))) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  });
  Save(shot, depth == 16 ? "rem_viewer_depth16.png" : "rem_viewer_depth8.png");
  EXPECT_TRUE(shown) << "depth " << depth;
  XCloseDisplay(vdpy);
}

INSTANTIATE_TEST_SUITE_P(Depths, RemProgramDepth, ::testing::Values(16, 8));

// Every printable character and the keypad typed into the real viewer reach the real host's
// window as the same text, and no key stays down there; the host's cursor (with "/CURSOR") shows
// in the viewer as its shape, drawn at its hot spot. Screenshots: rem_viewer_cursor_ibeam.png,
// rem_viewer_cursor_hand.png.
TEST(RemProgram, TypedTextArrivesWholeAndNoKeyStaysDown) {
  App();
  test_support::XvfbDisplay host_x("640x480x24"), viewer_x("1024x768x24");
  ASSERT_TRUE(host_x.ok() && viewer_x.ok());
  Scene scene(host_x.name());
  ASSERT_NE(scene.dpy, nullptr);
  const QRect ibeam_area(40, 300, 120, 80), hand_area(300, 300, 120, 80);
  scene.CursorArea(ibeam_area, XC_xterm, "xterm");
  scene.CursorArea(hand_area, XC_hand2, "hand2");
  Display* vdpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(vdpy, nullptr);
  // A key held longer than the repeat delay on a loaded machine would type twice.
  XAutoRepeatOff(scene.dpy);
  XAutoRepeatOff(vdpy);
  Folder folder;
  ::setenv("TAVREL_LOCK_DIR", (folder.path / "lock").c_str(), 1);
  ReservedPort port;
  Child host = StandaloneHost(folder, host_x.name(), "one-time-5", port, {}, {"/CURSOR"});
  ASSERT_TRUE(WaitFor([&] { return Listens(port.port()); }));
  Child viewer = ViewerOf(folder, viewer_x.name(), "one-time-5", port);
  QImage shot;
  std::optional<QPoint> origin;
  ASSERT_TRUE(WaitFor([&] {
    shot = ScreenImage(vdpy);
    origin = Find(shot, kTopLeft);
    return origin.has_value();
  })) << "the viewer does not show the host";
  const Window window = FindWindow(vdpy, DefaultRootWindow(vdpy), "Remote Control");
  ASSERT_NE(window, 0u);

  // The host's cursor: the I-beam's stem through the pointer, then the hand (an arrow by the
  // host's table).
  auto dark = [&](QPoint p) { return qGray(shot.pixel(*origin + p)) < 64; };
  const QPoint in_ibeam = ibeam_area.center(), in_hand = hand_area.center();
  const bool ibeam = WaitFor([&] {
    XTestFakeMotionEvent(vdpy, -1, origin->x() + in_ibeam.x(), origin->y() + in_ibeam.y(), CurrentTime);
    XSync(vdpy, False);
    shot = ScreenImage(vdpy);
    return dark(in_ibeam + QPoint(0, -5)) && dark(in_ibeam + QPoint(0, 5)) && !dark(in_ibeam + QPoint(4, 4));
  });
  Save(shot, "rem_viewer_cursor_ibeam.png");
  EXPECT_TRUE(ibeam) << "no I-beam drawn at the host's pointer";
  const bool hand = WaitFor([&] {
    XTestFakeMotionEvent(vdpy, -1, origin->x() + in_hand.x(), origin->y() + in_hand.y(), CurrentTime);
    XSync(vdpy, False);
    shot = ScreenImage(vdpy);
    return dark(in_hand + QPoint(2, 6)) && !dark(in_ibeam + QPoint(0, -5));
  });
  Save(shot, "rem_viewer_cursor_hand.png");
  EXPECT_TRUE(hand) << "the host's pointer not drawn over the hand's area";

  // The keyboard: every printable character, Shift let go before or after the key, then the
  // keypad after NumLock is pressed at the viewer (the host's own NumLock stays off), its Enter
  // as the keypad's.
  XSetInputFocus(vdpy, window, RevertToParent, CurrentTime);
  XSync(vdpy, False);
  std::string expected;
  for (int c = 0x20; c <= 0x7E; ++c) {
    Type(vdpy, static_cast<KeySym>(c), c % 2 == 0);
    expected += static_cast<char>(c);
  }
  const KeyCode numlock_key = XKeysymToKeycode(vdpy, XK_Num_Lock);
  XTestFakeKeyEvent(vdpy, numlock_key, True, 3);
  XTestFakeKeyEvent(vdpy, numlock_key, False, CurrentTime);
  XSync(vdpy, False);
  const KeySym keypad[] = {XK_KP_0,       XK_KP_1,      XK_KP_2,        XK_KP_3,        XK_KP_4,   XK_KP_5,
                           XK_KP_6,       XK_KP_7,      XK_KP_8,        XK_KP_9,        XK_KP_Decimal, XK_KP_Divide,
                           XK_KP_Multiply, XK_KP_Subtract, XK_KP_Add,    XK_KP_Enter};
  for (KeySym k : keypad) {
    const KeyCode code = XKeysymToKeycode(vdpy, k);
    XTestFakeKeyEvent(vdpy, code, True, 3);
    XTestFakeKeyEvent(vdpy, code, False, CurrentTime);
    XSync(vdpy, False);
  }
  expected += "0123456789./*-+<KP_Enter>";
  WaitFor([&] { return scene.Text().size() >= expected.size(); }, 30000);
  EXPECT_EQ(scene.Text(), expected);
  EXPECT_TRUE(WaitFor([&] { return KeysDown(scene.dpy).empty(); }, 5000))
      << "keys left down on the host: " << ::testing::PrintToString(KeysDown(scene.dpy));
  XkbStateRec state{};
  XkbGetState(scene.dpy, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.locked_mods & XkbKeysymToModifiers(scene.dpy, XK_Num_Lock), 0u);
  Bool light = True;
  XkbGetNamedIndicator(scene.dpy, XInternAtom(scene.dpy, "Num Lock", False), nullptr, &light, nullptr, nullptr);
  EXPECT_FALSE(light) << "the host's NumLock light is on";
  XCloseDisplay(vdpy);
}
