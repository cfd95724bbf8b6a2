/*
 * Turns short-cut texts such as "Ctrl+Alt+F7" into X11 keysyms and modifier masks and back, and
 * grabs those keys on the root window so their presses reach a callback. Register parses the text,
 * maps the keysym to a keycode and grabs it with each NumLock and CapsLock variant. The callback
 * is kept in keys_ under a new id. nativeEventFilter sees every xcb event Qt receives and runs the
 * callback whose keycode and modifiers match a key press. Unregister drops a registration and
 * releases the grab only when no other registration uses the same key. The destructor unregisters
 * whatever is left.
 */
#include "client/windows/global_hotkeys.h"

#include <QGuiApplication>
#include <QStringList>
#include <array>
#include <string_view>
#include <utility>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace tavrel::client::windows {
namespace {

struct KeyName {
  const char* name;
  std::uint32_t keysym;
};
// Names for the keys that have no printable character; parsing compares them without regard to
// case, and printing writes them exactly as spelled here.
constexpr std::array kKeyNames = {
    KeyName{"BkSp", XK_BackSpace}, KeyName{"Tab", XK_Tab},    KeyName{"Esc", XK_Escape},  KeyName{"Enter", XK_Return},
    KeyName{"Space", XK_space},    KeyName{"PgUp", XK_Prior}, KeyName{"PgDn", XK_Next},   KeyName{"End", XK_End},
    KeyName{"Home", XK_Home},      KeyName{"Left", XK_Left},  KeyName{"Up", XK_Up},       KeyName{"Right", XK_Right},
    KeyName{"Down", XK_Down},      KeyName{"Ins", XK_Insert}, KeyName{"Del", XK_Delete},
};
constexpr std::array kModifierNames = {std::pair{"Shift", ShiftMask}, std::pair{"Ctrl", ControlMask},
                                       std::pair{"Alt", Mod1Mask}};
// Only these three modifiers take part in matching; a press's NumLock, CapsLock and other bits are
// masked away before comparing.
constexpr std::uint32_t kModifierMask = ShiftMask | ControlMask | Mod1Mask;

// Null when there is no application object or the platform is not X11, which is what available()
// and every grab check.
Display* X11Display() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->display() : nullptr;
}

// Set while our grabs run: X reports a key held elsewhere as BadAccess, asynchronously.
bool grab_failed = false;
// Only BadAccess (the key is grabbed by another client) sets the flag; any other error is
// swallowed, and returning 0 keeps Xlib from taking its default action.
int RecordGrabError(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) grab_failed = true;
  return 0;
}

}  // namespace

// Example: "ctrl+shift+f7" splits into ["ctrl","shift","f7"], giving modifiers
// ControlMask|ShiftMask and keysym XK_F1+6.
std::optional<KeyCombo> ShortCutFromText(const QString& text) {
  QStringList parts = text.trimmed().split(QLatin1Char('+'));
  // "Ctrl++" names the plus key.
  if (text.trimmed().endsWith(QStringLiteral("++"))) {
    parts.removeLast();
    parts.last() = QStringLiteral("+");
  }
  // A text ending in a single '+', such as "Ctrl+", leaves an empty last part and names no key.
  if (parts.isEmpty() || parts.last().isEmpty()) return std::nullopt;
  KeyCombo combo;
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    bool known = false;
    // Every part before the last must be a modifier name; the order is not checked and a repeated
    // modifier only sets the same bit again.
    for (const auto& [name, mask] : kModifierNames) {
      if (parts[i].compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
        combo.modifiers |= mask;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  const QString key = parts.last();
  for (const KeyName& k : kKeyNames) {
    if (key.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0) combo.keysym = k.keysym;
  }
  // "F1" to "F24" map to consecutive keysyms; "F25" or "Fx" keep the keysym at 0 and are rejected
  // below.
  if (combo.keysym == 0 && key.size() > 1 && key[0].toUpper() == QLatin1Char('F')) {
    bool number = false;
    const int n = key.mid(1).toInt(&number);
    if (number && n >= 1 && n <= 24) combo.keysym = XK_F1 + static_cast<std::uint32_t>(n - 1);
  }
  // A lone "A" becomes 'a' (0x61), so "Ctrl+A" and "Ctrl+a" give the same combo; ShortCutToText
  // upper-cases it again.
  if (combo.keysym == 0 && key.size() == 1 && key[0].unicode() > 0x20 && key[0].unicode() < 0x7f)
    combo.keysym = key[0].toLower().unicode();  // Latin-1 keysyms equal their characters
  if (combo.keysym == 0) return std::nullopt;
  // A key alone or with Shift alone would take typing away from every program.
  const bool function_key = combo.keysym >= XK_F1 && combo.keysym <= XK_F24;
  // "Shift+A" and "A" are rejected, while "F5" and "Shift+F5" pass because function keys need no
  // modifier.
  if (!function_key && (combo.modifiers & ~static_cast<std::uint32_t>(ShiftMask)) == 0) return std::nullopt;
  return combo;
}

// Writes the modifiers in table order, Shift, Ctrl, Alt, so {ControlMask|ShiftMask, XK_F7} prints
// "Shift+Ctrl+F7"; a keysym outside the three known groups yields an empty text.
QString ShortCutToText(const KeyCombo& combo) {
  QString text;
  for (const auto& [name, mask] : kModifierNames) {
    if ((combo.modifiers & mask) != 0) text += QLatin1String(name) + QLatin1Char('+');
  }
  for (const KeyName& k : kKeyNames) {
    if (k.keysym == combo.keysym) return text + QLatin1String(k.name);
  }
  if (combo.keysym >= XK_F1 && combo.keysym <= XK_F24) return text + QStringLiteral("F%1").arg(combo.keysym - XK_F1 + 1);
  if (combo.keysym > 0x20 && combo.keysym < 0x7f) return text + QChar(static_cast<char16_t>(combo.keysym)).toUpper();
  return {};
}

GlobalHotKeys::GlobalHotKeys() {
  if (qApp != nullptr) qApp->installNativeEventFilter(this);
}

GlobalHotKeys::~GlobalHotKeys() {
  while (!keys_.empty()) Unregister(keys_.begin()->first);
  if (qApp != nullptr) qApp->removeNativeEventFilter(this);
}

bool GlobalHotKeys::available() const { return X11Display() != nullptr; }

// The NumLock bit is looked up once and cached; without a display, 0 is returned and nothing is
// cached.
std::uint32_t GlobalHotKeys::NumLockMask() {
  if (num_lock_) return *num_lock_;
  std::uint32_t mask = 0;
  Display* display = X11Display();
  if (display == nullptr) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  if (map != nullptr && num_lock != 0) {
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        // The modifier row holding the Num_Lock keycode gives the bit; if it sits in row 4, the
        // mask is 1u << 4 = 0x10.
        if (map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
      }
    }
  }
  if (map != nullptr) XFreeModifiermap(map);
  num_lock_ = mask;
  return mask;
}

// Grabs or releases the key under four masks, plain, CapsLock, NumLock and both, so the key fires
// whichever lamps are lit.
bool GlobalHotKeys::GrabVariants(std::uint32_t keycode, std::uint32_t modifiers, bool grab) {
  Display* display = X11Display();
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  const std::uint32_t num = NumLockMask();
  const std::uint32_t variants[] = {0, LockMask, num, num | LockMask};
  // The first sync lets earlier requests report their errors before the handler is swapped in; the
  // second one waits for the grabs' own BadAccess replies, which arrive asynchronously.
  XSync(display, False);
  grab_failed = false;
  auto* previous = XSetErrorHandler(RecordGrabError);
  for (std::uint32_t extra : variants) {
    if (grab) {
      XGrabKey(display, static_cast<int>(keycode), modifiers | extra, root, True, GrabModeAsync, GrabModeAsync);
    } else {
      XUngrabKey(display, static_cast<int>(keycode), modifiers | extra, root);
    }
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return !grab_failed;
}

GlobalHotKeys::Result GlobalHotKeys::Register(const QString& text, std::function<void()> fired, int& id) {
  id = 0;
  Display* display = X11Display();
  if (display == nullptr) return Result::kNoDisplay;
  const std::optional<KeyCombo> combo = ShortCutFromText(text);
  if (!combo) return Result::kUnknownKey;
  const KeyCode keycode = XKeysymToKeycode(display, combo->keysym);
  if (keycode == 0) return Result::kUnknownKey;
  if (!GrabVariants(keycode, combo->modifiers, true)) {
    // All four variants are released because the failure flag does not say which of them took.
    GrabVariants(keycode, combo->modifiers, false);  // the variants that did take
    return Result::kTaken;
  }
  // Ids start at 1 and only grow, so an id is never given out twice during the object's life.
  id = next_id_++;
  keys_[id] = Grab{*combo, keycode, std::move(fired)};
  return Result::kRegistered;
}

void GlobalHotKeys::Unregister(int id) {
  const auto it = keys_.find(id);
  if (it == keys_.end()) return;
  // The grab is moved out before the erase so that its keycode and modifiers can still be compared
  // after the entry is gone.
  const Grab grab = std::move(it->second);
  keys_.erase(it);
  // Another registration of the same key keeps the grab.
  for (const auto& [other, g] : keys_) {
    if (g.keycode == grab.keycode && g.combo.modifiers == grab.combo.modifiers) return;
  }
  GrabVariants(grab.keycode, grab.combo.modifiers, false);
}

bool GlobalHotKeys::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (keys_.empty() || type != QByteArrayLiteral("xcb_generic_event_t")) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The high bit marks events sent by another client; masking it lets those presses match too.
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  const auto* press = static_cast<const xcb_key_press_event_t*>(message);
  const std::uint32_t state = press->state & kModifierMask;
  std::function<void()> fired;
  for (const auto& [id, grab] : keys_) {
    // When the same key is registered twice, the last matching id in the map's order supplies the
    // callback.
    if (grab.keycode == press->detail && grab.combo.modifiers == state) fired = grab.fired;
  }
  if (!fired) return false;
  fired();  // a copy: the callback may unregister keys
  return true;
}

}  // namespace tavrel::client::windows
