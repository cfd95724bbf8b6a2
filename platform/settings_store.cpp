#include "platform/settings_store.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <cstdlib>

#include "platform/qt_text.h"

namespace tavrel::platform {
namespace {

struct KeyPath {
  QString program;     // file name part
  QStringList groups;  // inside the file
};

// "Software\Corvane\Tavrel\FOptions" -> program "Tavrel", groups {"FOptions"}.
std::optional<KeyPath> SplitKey(std::string_view key) {
  const QStringList parts = Q(key).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
  if (parts.size() < 3) return std::nullopt;
  // Slashes would become INI group separators; a program or form name never holds one.
  for (const QString& p : parts) {
    if (p.contains(QLatin1Char('/')) || p == QLatin1String("..") || p == QLatin1String(".")) return std::nullopt;
  }
  KeyPath path;
  path.program = parts[2];
  path.groups = parts.mid(3);
  return path;
}

// The program's INI file; an existing file of another letter case is the same key.
QString ProgramFile(const std::string& root, const QString& program) {
  const QDir folder(QDir(Q(root)).filePath(QStringLiteral("Corvane")));
  const QString wanted = program + QStringLiteral(".ini");
  for (const QString& name : folder.entryList({QStringLiteral("*.ini")}, QDir::Files)) {
    if (name.compare(wanted, Qt::CaseInsensitive) == 0) return folder.filePath(name);
  }
  return folder.filePath(wanted);
}

class Session {
 public:
  Session(const std::string& root, const KeyPath& key) : settings_(ProgramFile(root, key.program), QSettings::IniFormat) {
    for (const QString& g : key.groups) {
      // Registry keys are case-insensitive: follow an existing group of any case.
      QString name = g;
      const QStringList existing = settings_.childGroups();
      for (const QString& e : existing) {
        if (e.compare(g, Qt::CaseInsensitive) == 0) { name = e; break; }
      }
      found_ = found_ && existing.contains(name);
      settings_.beginGroup(name);
    }
  }
  QSettings& s() { return settings_; }
  bool group_found() const { return found_; }

  std::optional<QString> Resolve(std::string_view name) {
    const QString n = Q(name);
    if (settings_.contains(n)) return n;
    for (const QString& k : settings_.childKeys()) {
      if (k.compare(n, Qt::CaseInsensitive) == 0) return k;
    }
    return std::nullopt;
  }
  // The existing spelling when there is one, so a rewrite does not leave two values.
  QString WriteName(std::string_view name) { return Resolve(name).value_or(Q(name)); }

  bool Finish() {
    settings_.sync();
    return settings_.status() == QSettings::NoError;
  }

 private:
  QSettings settings_;
  bool found_ = true;
};

template <typename F>
auto WithValue(const std::string& root, std::string_view key, std::string_view name, F&& read)
    -> decltype(read(std::declval<const QVariant&>())) {
  const auto path = SplitKey(key);
  if (!path) return std::nullopt;
  Session session(root, *path);
  const auto resolved = session.Resolve(name);
  if (!resolved) return std::nullopt;
  return read(session.s().value(*resolved));
}

template <typename F>
bool Write(const std::string& root, std::string_view key, std::string_view name, F&& write) {
  const auto path = SplitKey(key);
  if (!path) return false;
  QDir().mkpath(QDir(Q(root)).filePath(QStringLiteral("Corvane")));
  Session session(root, *path);
  write(session.s(), session.WriteName(name));
  return session.Finish();
}

}  // namespace

SettingsStore SettingsStore::ForScope(SettingsScope scope) {
  return SettingsStore(scope == SettingsScope::kUser ? UserRoot() : MachineRoot());
}

std::string SettingsStore::UserRoot() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return S(QDir::homePath() + QStringLiteral("/.config"));
}

std::string SettingsStore::MachineRoot() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  if (dirs != nullptr) {
    const QString first = QString::fromLocal8Bit(dirs).section(QLatin1Char(':'), 0, 0);
    if (first.startsWith(QLatin1Char('/'))) return S(first);
  }
  return "/etc/xdg";
}

std::string SettingsStore::FilePath(std::string_view key) const {
  const auto path = SplitKey(key);
  if (!path) return {};
  return S(ProgramFile(root_, path->program));
}

bool SettingsStore::KeyExists(std::string_view key) const {
  const auto path = SplitKey(key);
  if (!path) return false;
  if (!QFileInfo::exists(Q(FilePath(key)))) return false;
  Session session(root_, *path);
  return session.group_found() &&
         (path->groups.isEmpty() || !session.s().childKeys().isEmpty() || !session.s().childGroups().isEmpty());
}

std::vector<std::string> SettingsStore::ValueNames(std::string_view key) const {
  std::vector<std::string> names;
  const auto path = SplitKey(key);
  if (!path) return names;
  Session session(root_, *path);
  if (!session.group_found()) return names;
  for (const QString& k : session.s().childKeys()) names.push_back(S(k));
  return names;
}

bool SettingsStore::HasValue(std::string_view key, std::string_view name) const {
  const auto path = SplitKey(key);
  if (!path) return false;
  Session session(root_, *path);
  return session.Resolve(name).has_value();
}

std::optional<std::string> SettingsStore::ReadText(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<std::string> {
    if (v.typeId() == QMetaType::QStringList) return S(v.toStringList().join(QLatin1Char(',')));
    return S(v.toString());
  });
}

std::optional<bool> SettingsStore::ReadBool(std::string_view key, std::string_view name) const {
  const std::optional<bool> read = WithValue(root_, key, name, [](const QVariant& v) -> std::optional<bool> {
    const QString t = v.toString().trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    bool ok = false;
    const long long n = t.toLongLong(&ok);
    if (ok) return n != 0;
    return std::nullopt;
  });
  // An absent value still has its byte set: a caller's value_or may be compiled to test the
  // flag and the byte together, and a memory checker then sees a choice made on an unset byte.
  std::optional<bool> value(false);
  if (read.has_value()) value = *read;
  else value.reset();
  return value;
}

std::optional<std::int32_t> SettingsStore::ReadInteger(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<std::int32_t> {
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return static_cast<std::int32_t>(n);
  });
}

std::optional<std::vector<std::string>> SettingsStore::ReadList(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    if (!v.isValid()) return out;  // an empty list is stored as an invalid value
    for (const QString& s : v.toStringList()) out.push_back(S(s));
    return out;
  });
}

std::optional<Bytes> SettingsStore::ReadBinary(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<Bytes> {
    if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
    const QByteArray b = v.toByteArray();
    return Bytes(b.constData(), static_cast<std::size_t>(b.size()));
  });
}

bool SettingsStore::WriteText(std::string_view key, std::string_view name, std::string_view value) {
  return Write(root_, key, name, [&](QSettings& s, const QString& n) { s.setValue(n, Q(value)); });
}

bool SettingsStore::WriteBool(std::string_view key, std::string_view name, bool value) {
  return Write(root_, key, name, [&](QSettings& s, const QString& n) { s.setValue(n, value); });
}

bool SettingsStore::WriteInteger(std::string_view key, std::string_view name, std::int32_t value) {
  return Write(root_, key, name, [&](QSettings& s, const QString& n) { s.setValue(n, static_cast<int>(value)); });
}

bool SettingsStore::WriteList(std::string_view key, std::string_view name, const std::vector<std::string>& value) {
  QStringList list;
  for (const auto& v : value) list.push_back(Q(v));
  return Write(root_, key, name, [&](QSettings& s, const QString& n) { s.setValue(n, list); });
}

bool SettingsStore::WriteBinary(std::string_view key, std::string_view name, ByteView value) {
  const QByteArray bytes(value.data(), static_cast<qsizetype>(value.size()));
  return Write(root_, key, name, [&](QSettings& s, const QString& n) { s.setValue(n, bytes); });
}

bool SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
  const auto path = SplitKey(key);
  if (!path) return false;
  Session session(root_, *path);
  const auto resolved = session.Resolve(name);
  if (!resolved) return false;
  session.s().remove(*resolved);
  return session.Finish();
}

}  // namespace tavrel::platform
