#pragma once
// How account names compare when a new one is registered: two names that a reader cannot tell
// apart are one. A name is folded to its compatibility form (NFKC) with letter case folded and
// the invisible format characters (a zero-width space, a joiner, a byte order mark) taken out.
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::server {

// The folded form of a UTF-8 name; none when it is not UTF-8 text.
std::optional<std::string> FoldedAccountName(std::string_view name);

}  // namespace tavrel::server
