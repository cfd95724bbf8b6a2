/*
 * Maps registry-style key paths onto Qt INI files. SplitKey takes the program and group path from
 * the key, ProgramFile finds that program's file under <root>/Corvane, and a Session opens it with
 * QSettings and enters the groups, matching names regardless of case. Each call that touches
 * values or groups builds its own Session, so it reads the file afresh. Reads pass the found
 * QVariant through a converter in WithValue. Writes compare with Holds against what the file has,
 * convert with Stored, and sync once.
 */
#include "platform/settings_store.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <cstdlib>
#include <variant>

#include "platform/qt_text.h"

namespace tavrel::platform {
namespace {

struct KeyPath {
  QString program;     // file name part
  QStringList groups;  // inside the file
};

// "Software\Corvane\Tavrel\FOptions" -> program "Tavrel", groups {"FOptions"}.
std::optional<KeyPath> SplitKey(std::string_view key) {
  // SkipEmptyParts makes doubled or trailing backslashes harmless; a path of fewer than three
  // parts names no program, and the first two parts are not compared with anything.
  const QStringList parts = Q(key).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
  if (parts.size() < 3) return std::nullopt;
  // Slashes would become INI group separators; a program or form name never holds one.
  for (const QString& p : parts) {
    if (p.contains(QLatin1Char('/')) || p == QLatin1String("..") || p == QLatin1String(".")) return std::nullopt;
  }
  KeyPath path;
  path.program = parts[2];
  // The parts after the program form the group path; "Software\Corvane\Tavrel" gives none, the
  // file's top level.
  path.groups = parts.mid(3);
  return path;
}

// The program's INI file; an existing file of another letter case is the same key.
QString ProgramFile(const std::string& root, const QString& program) {
  const QDir folder(QDir(Q(root)).filePath(QStringLiteral("Corvane")));
  const QString wanted = program + QStringLiteral(".ini");
  // Compared by hand: a name filter is a pattern compiled afresh at every read of a value.
  for (const QString& name : folder.entryList(QDir::Files)) {
    // When several files differ only in case, the first one entryList gives is used; a missing
    // folder lists nothing.
    if (name.compare(wanted, Qt::CaseInsensitive) == 0) return folder.filePath(name);
  }
  // When none is found, the name keeps the program's own case, and this is the file a write
  // creates.
  return folder.filePath(wanted);
}

class Session {
 public:
  // Each beginGroup nests inside the previous one, so later keys are relative to the innermost
  // group.
  Session(const std::string& root, const KeyPath& key) : settings_(ProgramFile(root, key.program), QSettings::IniFormat) {
    for (const QString& g : key.groups) {
      // Registry keys are case-insensitive: follow an existing group of any case.
      QString name = g;
      // childGroups is asked of the current group, so each part is matched within its parent.
      const QStringList existing = settings_.childGroups();
      for (const QString& e : existing) {
        if (e.compare(g, Qt::CaseInsensitive) == 0) { name = e; break; }
      }
      // found_ stays true only while every part exists; a missing group is still entered, so that
      // a write creates it.
      found_ = found_ && existing.contains(name);
      settings_.beginGroup(name);
    }
  }
  QSettings& s() { return settings_; }
  bool group_found() const { return found_; }

  // The exact name is tried first, then a case-insensitive scan of the group's keys; the file's
  // own spelling is returned, so "width" finds "Width".
  std::optional<QString> Resolve(std::string_view name) {
    const QString n = Q(name);
    if (settings_.contains(n)) return n;
    for (const QString& k : settings_.childKeys()) {
      if (k.compare(n, Qt::CaseInsensitive) == 0) return k;
    }
    return std::nullopt;
  }
  bool Finish() {
    // sync writes pending changes and rereads the file; status then reports an access or format
    // error from either step.
    settings_.sync();
    return settings_.status() == QSettings::NoError;
  }

 private:
  QSettings settings_;
  bool found_ = true;
};

// The return type is the converter's own optional, so an unusable key and a missing value both
// come back as nullopt of that type.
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

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 14 deduces no aggregate's template arguments by itself.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The value as QSettings writes it.
QVariant Stored(const NamedSetting& setting) {
  // int32 goes in as int; text becomes QString, a list QStringList and bytes QByteArray, each of
  // which QSettings writes in its own INI form.
  return std::visit(Overloaded{[](const std::string& text) { return QVariant(Q(text)); },
                               [](bool b) { return QVariant(b); },
                               [](std::int32_t n) { return QVariant(static_cast<int>(n)); },
                               [](const std::vector<std::string>& list) {
                                 QStringList items;
                                 for (const auto& item : list) items.push_back(Q(item));
                                 return QVariant(items);
                               },
                               [](const SettingsBinary& b) {
                                 return QVariant(QByteArray(b.bytes.data(), static_cast<qsizetype>(b.bytes.size())));
                               }},
                    setting.value);
}

// Whether the file holds the value already: as read back from the file (texts), or as written
// earlier in this process (QSettings keeps what it wrote with its type). Anything else counts as
// a change.
bool Holds(const QVariant& have, const NamedSetting& setting) {
  const bool text = have.typeId() == QMetaType::QString;
  return std::visit(
      Overloaded{[&](const std::string& value) { return text && have.toString() == Q(value); },
                 [&](bool b) {
                   // A Boolean matches a stored bool, or the text exactly as QSettings writes it,
                   // "true" or "false"; "TRUE" or "1" counts as a change and is rewritten.
                   if (have.typeId() == QMetaType::Bool) return have.toBool() == b;
                   return text && have.toString() == (b ? QLatin1String("true") : QLatin1String("false"));
                 },
                 [&](std::int32_t n) {
                   // Likewise 7 matches an Int 7 or the text "7", but not " 7".
                   if (have.typeId() == QMetaType::Int) return have.toInt() == n;
                   return text && have.toString() == QString::number(n);
                 },
                 [&](const std::vector<std::string>& list) {
                   QStringList items;
                   for (const auto& item : list) items.push_back(Q(item));
                   // An empty list is kept as an invalid value, one of one entry as its text.
                   if (!have.isValid()) return items.isEmpty();
                   // So ["a"] matches a stored text "a", and ["a", "b"] only a QStringList equal
                   // in order.
                   if (text) return items.size() == 1 && items.front() == have.toString();
                   return have.typeId() == QMetaType::QStringList && have.toStringList() == items;
                 },
                 [&](const SettingsBinary& b) {
                   // Bytes match only a stored QByteArray of the same content, never a text.
                   return have.typeId() == QMetaType::QByteArray &&
                          have.toByteArray() == QByteArray(b.bytes.data(), static_cast<qsizetype>(b.bytes.size()));
                 }},
      setting.value);
}

std::optional<bool> BoolOf(const QVariant& v) {
  // Trimmed and case-insensitive: " True " gives true, "0" false, "-3" true, and "yes" or ""
  // nullopt.
  const QString t = v.toString().trimmed();
  if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
  bool ok = false;
  const long long n = t.toLongLong(&ok);
  if (ok) return n != 0;
  return std::nullopt;
}

}  // namespace

SettingsStore SettingsStore::ForScope(SettingsScope scope) {
  return SettingsStore(scope == SettingsScope::kUser ? UserRoot() : MachineRoot());
}

std::string SettingsStore::UserRoot() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is taken; a relative or empty value falls back to ~/.config.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return S(QDir::homePath() + QStringLiteral("/.config"));
}

std::string SettingsStore::MachineRoot() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  if (dirs != nullptr) {
    // Only the first colon-separated entry is looked at: "/etc/a:/etc/b" gives "/etc/a", and a
    // relative first entry falls back to /etc/xdg even when later entries are absolute.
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
  // Needed because a key with no group path always counts as found; without this test a missing
  // file would report its top-level key as existing.
  if (!QFileInfo::exists(Q(FilePath(key)))) return false;
  Session session(root_, *path);
  // An entered group that has no keys and no subgroups counts as absent.
  return session.group_found() &&
         (path->groups.isEmpty() || !session.s().childKeys().isEmpty() || !session.s().childGroups().isEmpty());
}

std::vector<std::string> SettingsStore::ValueNames(std::string_view key) const {
  std::vector<std::string> names;
  const auto path = SplitKey(key);
  if (!path) return names;
  Session session(root_, *path);
  if (!session.group_found()) return names;
  // Names come in the file's spelling; subgroups are not listed.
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
    // A QStringList, the form QSettings gives a list value, is joined with ","; anything else goes
    // through toString, so a stored bool reads as "true".
    if (v.typeId() == QMetaType::QStringList) return S(v.toStringList().join(QLatin1Char(',')));
    return S(v.toString());
  });
}

std::optional<bool> SettingsStore::ReadBool(std::string_view key, std::string_view name) const {
  const std::optional<bool> read = WithValue(root_, key, name, BoolOf);
  // An absent value still has its byte set: a caller's value_or may be compiled to test the
  // flag and the byte together, and a memory checker then sees a choice made on an unset byte.
  std::optional<bool> value(false);
  if (read.has_value()) value = *read;
  else value.reset();
  return value;
}

std::vector<std::optional<bool>> SettingsStore::ReadBools(std::string_view key,
                                                          std::span<const std::string> names) const {
  // One entry per name, each nullopt until filled; an unusable key leaves all of them nullopt.
  std::vector<std::optional<bool>> values(names.size());
  const auto path = SplitKey(key);
  if (!path) return values;
  Session session(root_, *path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const auto resolved = session.Resolve(names[i])) {
      // A value that is neither Boolean text nor a number stays nullopt, as do names not found.
      if (const std::optional<bool> read = BoolOf(session.s().value(*resolved))) values[i] = *read;
    }
  }
  return values;
}

std::optional<std::int32_t> SettingsStore::ReadInteger(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<std::int32_t> {
    bool ok = false;
    // Trimmed, so " 42 " reads 42; text out of int range or with other characters gives nullopt.
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return static_cast<std::int32_t>(n);
  });
}

std::optional<std::vector<std::string>> SettingsStore::ReadList(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    if (!v.isValid()) return out;  // an empty list is stored as an invalid value
    // A single text comes back as a list of one entry.
    for (const QString& s : v.toStringList()) out.push_back(S(s));
    return out;
  });
}

std::optional<Bytes> SettingsStore::ReadBinary(std::string_view key, std::string_view name) const {
  return WithValue(root_, key, name, [](const QVariant& v) -> std::optional<Bytes> {
    // Only a QByteArray counts; a plain text value is not read as bytes.
    if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
    const QByteArray b = v.toByteArray();
    return Bytes(b.constData(), static_cast<std::size_t>(b.size()));
  });
}

bool SettingsStore::WriteValues(std::string_view key, std::span<const NamedSetting> values) {
  const auto path = SplitKey(key);
  if (!path) return false;
  // The Corvane folder is made first so that sync can create the file inside it.
  QDir().mkpath(QDir(Q(root_)).filePath(QStringLiteral("Corvane")));
  Session session(root_, *path);
  bool changed = false;
  for (const NamedSetting& setting : values) {
    const auto existing = session.Resolve(setting.name);
    // Unchanged values are skipped, so writing the same settings twice leaves the file untouched.
    if (existing && Holds(session.s().value(*existing), setting)) continue;
    // The existing spelling when there is one, so a rewrite does not leave two values.
    session.s().setValue(existing.value_or(Q(setting.name)), Stored(setting));
    changed = true;
  }
  // When nothing was set there is no sync and no rewrite, but an error from reading the file still
  // shows in status.
  if (!changed) return session.s().status() == QSettings::NoError;
  return session.Finish();
}

bool SettingsStore::WriteText(std::string_view key, std::string_view name, std::string_view value) {
  const NamedSetting setting{std::string(name), std::string(value)};
  return WriteValues(key, {&setting, 1});
}

bool SettingsStore::WriteBool(std::string_view key, std::string_view name, bool value) {
  const NamedSetting setting{std::string(name), value};
  return WriteValues(key, {&setting, 1});
}

bool SettingsStore::WriteInteger(std::string_view key, std::string_view name, std::int32_t value) {
  const NamedSetting setting{std::string(name), value};
  return WriteValues(key, {&setting, 1});
}

bool SettingsStore::WriteList(std::string_view key, std::string_view name, const std::vector<std::string>& value) {
  const NamedSetting setting{std::string(name), value};
  return WriteValues(key, {&setting, 1});
}

bool SettingsStore::WriteBinary(std::string_view key, std::string_view name, ByteView value) {
  // The view is copied into owned Bytes to fit the variant.
  const NamedSetting setting{std::string(name), SettingsBinary{Bytes(value)}};
  return WriteValues(key, {&setting, 1});
}

bool SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
  const auto path = SplitKey(key);
  if (!path) return false;
  Session session(root_, *path);
  const auto resolved = session.Resolve(name);
  // A value that is not found gives false, and the file is not rewritten.
  if (!resolved) return false;
  // remove with a key name drops only that value, within the current group.
  session.s().remove(*resolved);
  return session.Finish();
}

}  // namespace tavrel::platform
