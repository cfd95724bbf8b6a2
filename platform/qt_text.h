#pragma once
// Text between the protocol's UTF-8 strings and Qt's, for the windowed programs.
#include <QString>

#include <string>
#include <string_view>

namespace tavrel {

inline QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string S(const QString& text) { return text.toStdString(); }

}  // namespace tavrel
