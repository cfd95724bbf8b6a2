#pragma once
// A test's look at an X display from outside the program on it: top-level windows by title and
// the picture of the whole screen. Xlib stays inside x_screen.cpp (its macros clash with Qt).
#include <QImage>
#include <QRect>

#include <string>

namespace tavrel::setup::test {

class XScreen {
 public:
  explicit XScreen(const std::string& display_name);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool open() const { return display_ != nullptr; }
  // The place of the viewable top-level window with that title; null when there is none.
  QRect FindWindow(const std::string& title) const;
  QImage RootImage() const;

 private:
  void* display_ = nullptr;
};

}  // namespace tavrel::setup::test
