/*
 * Supplies the looks the collaboration windows share. A tool picture is looked up in the icon
 * theme by name, then under its symbolic name, then in a fallback theme that is switched on only
 * when no desktop theme is active, and last in the shared image list. The other helpers stand
 * alone: one applies a parsed font option to a list, one pulls a window back inside the screen's
 * free area, and one asks the close-all question through an injected callback or a box that does
 * not block.
 */
#include "client/collab/window_looks.h"

#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>

#include "client/windows/form_binding.h"
#include "client/windows/image_list.h"
#include "client/windows/small_dialogs.h"
#include "platform/qt_text.h"

namespace tavrel::client::windows {
namespace {

QIcon ThemeIcon(const QString& name) {
  // Themes of the GNOME family ship many action pictures in their symbolic form only.
  QIcon icon = QIcon::fromTheme(name);
  if (icon.isNull()) icon = QIcon::fromTheme(name + QStringLiteral("-symbolic"));
  return icon;
}

}  // namespace

QIcon ToolIcon(const char* theme_name, int image) {
  if (theme_name != nullptr) {
    const QString name = QString::fromLatin1(theme_name);
    QIcon icon = ThemeIcon(name);
    // Outside a desktop session Qt knows no theme but the bare "hicolor": the common one
    // stands in when it is installed.
    const QString theme = QIcon::themeName();
    // The fallback is tried only when no real theme is set. A desktop theme that lacks the name
    // goes straight to the image list.
    if (icon.isNull() && (theme.isEmpty() || theme == QLatin1String("hicolor"))) {
      // Nor, on some platforms, the desktop's icon folders.
      QStringList paths = QIcon::themeSearchPaths();
      // Every "icons" folder found under the generic data locations is added once, so the fallback
      // theme can be found there. The widened search path stays in place even when the theme name
      // is put back.
      for (const QString& folder :
           QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!paths.contains(folder)) paths << folder;
      QIcon::setThemeSearchPaths(paths);
      QIcon::setThemeName(QStringLiteral("Adwaita"));
      icon = ThemeIcon(name);
      // When the fallback theme also lacks the icon, the previous theme name is restored. When it
      // has the icon, the fallback theme stays set for the rest of the process.
      if (icon.isNull()) QIcon::setThemeName(theme);
    }
    if (!icon.isNull()) return icon;
  }
  // A negative image with no theme icon gives a null icon.
  return image >= 0 ? ImageListIcon(image) : QIcon();
}

void SetToolPictures(std::initializer_list<ToolPicture> pictures) {
  for (const ToolPicture& p : pictures) {
    p.action->setIcon(ToolIcon(p.theme_name, p.image));
    // The caption replaces the tool tip only when the tool tip is empty or equals the icon text,
    // so a tool tip set by hand survives.
    if (p.action->toolTip().isEmpty() || p.action->toolTip() == p.action->iconText())
      p.action->setToolTip(p.action->text());
  }
}

void ApplyListFont(QWidget& list, std::string_view option_text) {
  const std::optional<FontChoice> choice = ParseFontText(option_text);
  if (!choice) return;
  list.setFont(choice->font);
  if (choice->colour.isValid()) {
    QPalette colours = list.palette();
    colours.setColor(QPalette::Text, choice->colour);
    list.setPalette(colours);
  }
}

void FitToScreenArea(QWidget& window) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // The frame counts: its title bar must stay on the screen too.
  const QRect frame = window.frameGeometry();
  // The decoration is the frame's size less the client's size. For a 1000x800 frame, a 990x770
  // window and a free area 700 high, the decoration is 10x30 and the new height is 700-30-30=640.
  const QSize decoration = frame.size() - window.size();
  QPoint at = frame.topLeft();
  QSize size = window.size();
  if (frame.bottom() > area.bottom()) {
    at.setY(area.top());
    if (frame.height() > area.height()) size.setHeight(area.height() - 30 - decoration.height());
  }
  if (frame.right() > area.right()) {
    at.setX(area.left());
    if (frame.width() > area.width()) size.setWidth(area.width() - 30 - decoration.width());
  }
  if (size != window.size()) window.resize(size);
  if (at != frame.topLeft()) window.move(at);
}

void AskCloseAll(const std::function<bool(const QString& text, bool& ask_again)>& confirm, std::string_view text,
                 std::function<void(bool yes, bool ask_again)> answered) {
  if (confirm) {
    bool ask_again = true;
    // The flag starts true, so a confirm that leaves it untouched reports "ask again".
    const bool yes = confirm(Q(text), ask_again);
    answered(yes, ask_again);
    return;
  }
  AskWithFutureBox(Q(text), true, std::move(answered));
}

}  // namespace tavrel::client::windows
