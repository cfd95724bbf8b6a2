/*
 * Looks up tool icons by freedesktop name. The first lookup also prepares Qt's icon theme
 * settings, which apply to the whole process.
 */
#include "client/windows/tool_icons.h"

#include <QDir>
#include <QStandardPaths>

namespace tavrel::client::windows {
namespace {

// Without a desktop (a bare window manager) Qt knows no theme and no icon folders.
void FindThemes() {
  // The static initializer runs the set-up once, on the first ToolIcon call. It appends each
  // "icons" folder under the XDG data folders that Qt does not already search.
  static const bool once = [] {
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& folder :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory)) {
      if (!paths.contains(folder)) paths.push_back(folder);
    }
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
    // An unset fallback, or "hicolor" standing in as the fallback, is replaced with Adwaita.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
      QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    return true;
  }();
  (void)once;
}

}  // namespace

QIcon ToolIcon(std::string_view name) {
  FindThemes();
  const QString plain = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
  // "edit-copy" tries "edit-copy-symbolic" first, then "edit-copy"; the first icon found wins.
  for (const QString& candidate : {plain + QStringLiteral("-symbolic"), plain}) {
    const QIcon icon = QIcon::fromTheme(candidate);
    if (!icon.isNull()) return icon;
  }
  return {};
}

}  // namespace tavrel::client::windows
