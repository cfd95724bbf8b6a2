#pragma once
// A desktop of the test's own for whole programs: an Xvfb display with the openbox window
// manager, and xdotool, xprop and import run against it to find windows, type keys into the
// active one, read a window's frame and take a picture of the screen; on asking, a session bus
// with the accessibility bus, read as a screen reader reads it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/server_life/life_test_support.h"
#include "tests/support/xvfb_display.h"

namespace tavrel::test_support {

class DesktopSession {
 public:
  using ChildProcess = server::life_test::ChildProcess;

  // `scratch`: a folder for the tools' output.
  DesktopSession(int width, int height, std::filesystem::path scratch)
      : display_(width, height), scratch_(std::move(scratch)) {
    if (!display_.ok()) return;
    ChildProcess::Options wm;
    wm.program = "/usr/bin/openbox";
    wm.environment = environment();
    wm_ = std::make_unique<ChildProcess>(wm);
    // A window mapped before the manager runs may wait for it: programs start once it says so
    // on the root window.
    wm_ready_ = server::life_test::WaitUntil([&] {
      const auto check = Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
      return check && check->find("window id") != std::string::npos;
    }, std::chrono::seconds(60));
  }
  ~DesktopSession() {
    if (wm_) {
      wm_->Signal(SIGTERM);
      wm_->Wait(std::chrono::seconds(10));
    }
    // The accessibility bus the session bus started ends with it.
    if (bus_) {
      bus_->Signal(SIGTERM);
      bus_->Wait(std::chrono::seconds(10));
    }
  }

  bool ok() const { return display_.ok() && wm_ != nullptr && wm_ready_ && wm_->running(); }
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> all{{"DISPLAY", display_.name()}, {"QT_QPA_PLATFORM", "xcb"}};
    if (bus_) {
      all["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (scratch_ / "bus").string();
      all["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    }
    return all;
  }

  // What a screen reader reads: a session bus of the desktop's own, whose accessibility bus
  // (AT-SPI) runs before any program starts, so that programs started afterwards speak on it;
  // `script` is tests/support/accessible_tree.py. False when it did not come up.
  bool StartAccessibility(const std::string& script) {
    script_ = script;
    ChildProcess::Options bus;
    bus.program = "/usr/bin/dbus-daemon";
    bus.arguments = {"--session", "--nofork", "--address=unix:path=" + (scratch_ / "bus").string()};
    // The accessibility bus takes its socket from the runtime folder: one of this desktop's own.
    std::filesystem::create_directories(scratch_ / "runtime");
    std::filesystem::permissions(scratch_ / "runtime", std::filesystem::perms::owner_all);
    bus.environment = {{"DISPLAY", display_.name()},
                       {"HOME", scratch_.string()},
                       {"XDG_RUNTIME_DIR", (scratch_ / "runtime").string()}};
    bus_ = std::make_unique<ChildProcess>(bus);
    return server::life_test::WaitUntil([&] { return Run("/usr/bin/python3", {script_, "ready"}).has_value(); },
                                        std::chrono::seconds(60));
  }
  struct Accessible {
    int depth = 0;
    std::string role, name, states;
    std::vector<int> place;  // x, y, width, height on the screen
    std::string text;        // line breaks as "\n"
    // What it says beside its name (a status line named for its role reads its text here).
    std::string description;
    bool Has(const std::string& state) const { return ("," + states + ",").find("," + state + ",") != std::string::npos; }
  };
  // The accessible objects of the program `pid`, in tree order (only those named `name` when
  // given, which reads the others' names alone); empty while it has none.
  std::vector<Accessible> AccessibleObjects(pid_t pid, const std::optional<std::string>& name = std::nullopt) {
    std::vector<Accessible> all;
    std::vector<std::string> arguments{script_, std::to_string(pid)};
    if (name) arguments.insert(arguments.end(), {"named", *name});
    const auto text = Run("/usr/bin/python3", arguments);
    if (!text) return all;
    std::size_t at = 0;
    while (at < text->size()) {
      const std::size_t end = std::min(text->find('\n', at), text->size());
      std::vector<std::string> fields;
      for (std::size_t from = at; from <= end;) {
        const std::size_t tab = std::min(text->find('\t', from), end);
        fields.push_back(text->substr(from, tab - from));
        from = tab + 1;
      }
      at = end + 1;
      if (fields.size() != 7) continue;
      Accessible a;
      a.depth = std::atoi(fields[0].c_str());
      a.role = fields[1];
      a.name = fields[2];
      a.states = fields[3];
      for (std::size_t from = 0; !fields[4].empty() && from <= fields[4].size();) {
        const std::size_t comma = std::min(fields[4].find(',', from), fields[4].size());
        a.place.push_back(std::atoi(fields[4].c_str() + from));
        from = comma + 1;
      }
      a.text = fields[5];
      a.description = fields[6];
      all.push_back(std::move(a));
    }
    return all;
  }
  // The first object of `pid` that `match` takes (among those named `name` when given),
  // waited for; nothing when none came.
  std::optional<Accessible> WaitForAccessible(pid_t pid, const std::function<bool(const Accessible&)>& match,
                                              std::chrono::milliseconds limit = std::chrono::seconds(60),
                                              const std::optional<std::string>& name = std::nullopt) {
    std::optional<Accessible> found;
    server::life_test::WaitUntil([&] {
      for (Accessible& a : AccessibleObjects(pid, name)) {
        if (match(a)) {
          found = std::move(a);
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }
  // The first action (press, toggle) of the object named `name`, as a screen reader's user does it.
  bool PressAccessible(pid_t pid, const std::string& name) {
    return Run("/usr/bin/python3", {script_, std::to_string(pid), "press", name}).has_value();
  }

  // A program on this desktop; standard error into the scratch folder under `name`.
  std::unique_ptr<ChildProcess> Start(const std::string& program, std::vector<std::string> arguments,
                                      const std::string& name, std::map<std::string, std::string> extra = {}) {
    ChildProcess::Options options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = environment();
    for (auto& [key, value] : extra) options.environment[key] = value;
    options.stderr_path = scratch_ / (name + ".err");
    return std::make_unique<ChildProcess>(options);
  }

  // A tool's output, or nothing when it failed or ran too long.
  std::optional<std::string> Run(const std::string& program, const std::vector<std::string>& arguments) {
    const std::filesystem::path out = scratch_ / "tool.out";
    ChildProcess::Options options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "\"$@\" >\"$0\" 2>/dev/null", out.string(), program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = environment();
    ChildProcess tool(options);
    if (tool.Wait(std::chrono::seconds(30)) != 0) return std::nullopt;
    return server::life_test::ReadFile(out);
  }

  // The first window whose title matches `title` (a regular expression), empty when none.
  std::string FindWindow(const std::string& title) {
    const std::string ids = Run("xdotool", {"search", "--onlyvisible", "--name", title}).value_or("");
    return ids.substr(0, ids.find('\n'));
  }
  std::string WaitForWindow(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string id;
    server::life_test::WaitUntil([&] { return !(id = FindWindow(title)).empty(); }, limit);
    return id;
  }

  // Keys go to the focused window only: each waits until the manager reports `window` active.
  bool Press(const std::string& window, const std::vector<std::string>& keys) {
    const bool active = server::life_test::WaitUntil([&] {
      const std::string id = Run("xdotool", {"getactivewindow"}).value_or("");
      if (id.substr(0, id.find('\n')) == window) return true;
      Run("xdotool", {"windowactivate", window});
      return false;
    }, std::chrono::seconds(60));
    if (!active) return false;
    std::vector<std::string> arguments{"key", "--delay", "100"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    return Run("xdotool", arguments).has_value();
  }

  // The frame the manager drew around `window`: left, right, top, bottom; nothing when unknown.
  std::optional<std::vector<int>> FrameExtents(const std::string& window) {
    const auto text = Run("xprop", {"-id", window, "_NET_FRAME_EXTENTS"});
    if (!text) return std::nullopt;
    const auto equals = text->find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::vector<int> sides;
    for (std::size_t at = equals + 1; at < text->size();) {
      std::size_t used = 0;
      try {
        sides.push_back(std::stoi(text->substr(at), &used));
      } catch (const std::exception&) {
        break;
      }
      at += used;
      while (at < text->size() && ((*text)[at] == ',' || (*text)[at] == ' ')) ++at;
    }
    if (sides.size() != 4) return std::nullopt;
    return sides;
  }

  // The inside of `window` on the screen: left, top, width, height; nothing when unknown. Read
  // with xwininfo, since xdotool counts the frame's offset twice for a window the manager
  // reparented.
  std::optional<std::vector<int>> Inside(const std::string& window) {
    const auto info = Run("xwininfo", {"-id", window});
    if (!info) return std::nullopt;
    std::map<std::string, int> values;
    std::size_t at = 0;
    while (at < info->size()) {
      const std::size_t end = std::min(info->find('\n', at), info->size());
      const std::string line = info->substr(at, end - at);
      at = end + 1;
      const auto colon = line.find(':');
      const auto start = line.find_first_not_of(' ');
      if (colon == std::string::npos || start >= colon) continue;
      values[line.substr(start, colon - start)] = std::atoi(line.c_str() + colon + 1);
    }
    std::vector<int> inside;
    for (const char* key : {"Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"}) {
      const auto found = values.find(key);
      if (found == values.end()) return std::nullopt;
      inside.push_back(found->second);
    }
    return inside;
  }
  // The window with its frame on the screen: left, top, width, height; nothing when unknown.
  std::optional<std::vector<int>> Framed(const std::string& window) {
    const auto frame = FrameExtents(window);
    const auto inside = Inside(window);
    if (!frame || !inside) return std::nullopt;
    const auto& f = *frame;
    const auto& i = *inside;
    return std::vector<int>{i[0] - f[0], i[1] - f[2], i[2] + f[0] + f[1], i[3] + f[2] + f[3]};
  }
  // A click of the left button at `x`,`y` inside `window`.
  bool Click(const std::string& window, int x, int y) {
    const auto inside = Inside(window);
    if (!inside) return false;
    return Run("xdotool", {"mousemove", std::to_string((*inside)[0] + x), std::to_string((*inside)[1] + y), "click",
                           "1"}).has_value();
  }

  // The screen as a picture file.
  bool Shoot(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    return Run("import", {"-window", "root", file.string()}).has_value();
  }

 private:
  XvfbDisplay display_;
  std::filesystem::path scratch_;
  std::unique_ptr<ChildProcess> wm_;
  bool wm_ready_ = false;
  std::unique_ptr<ChildProcess> bus_;
  std::string script_;
};

}  // namespace tavrel::test_support
