/*
 * Opens an X display by name and through it finds a viewable top-level window by exact title, or
 * copies the whole root window into a QImage. The display is kept as void* so Xlib types stay out
 * of the header, and D casts it back; FindWindow and RootImage use it unchecked, so they need
 * open() to be true.
 */
#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrel::setup::test {
namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
}

XScreen::XScreen(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {}

XScreen::~XScreen() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

QRect XScreen::FindWindow(const std::string& title) const {
  Display* display = D(display_);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  QRect found;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
  // The loop stops at the first match, since found stops being null once set.
  for (unsigned i = 0; i < count && found.isNull(); ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable)
        found = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
      // The fetched name is freed whether or not it matched.
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

QImage XScreen::RootImage() const {
  Display* display = D(display_);
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  // The view reads rows of 32-bit pixels at the image's own stride, borrowing Xlib's buffer
  // without copying it.
  const QImage view(reinterpret_cast<const uchar*>(image->data), width, height, image->bytes_per_line,
                    QImage::Format_RGB32);
  // The deep copy must be taken before XDestroyImage frees the buffer the view points into.
  QImage copy = view.copy();
  XDestroyImage(image);
  return copy;
}

}  // namespace tavrel::setup::test
