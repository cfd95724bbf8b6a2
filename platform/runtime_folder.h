#pragma once
// The folder where a user's programs keep the names they find each other by (single-instance
// locks, control channels, window beacons): one only that user can make names in, so that no
// other local user can take a name first, hold a lock or listen in the user's place.
#include <string>

namespace tavrel::platform {

struct RuntimeFolder {
  std::string path;     // empty when no folder can be used
  std::string refusal;  // why the last folder tried was not used, when one was not
};

// TAVREL_LOCK_DIR when set (made when missing); else $XDG_RUNTIME_DIR; else "tavrel" in the
// user's cache folder ($XDG_CACHE_HOME, else ".cache" in the home), made 0700; only where the
// home gives none, "tavrel-" and the user's id in the temporary folder ($TMPDIR, else /tmp). A folder is used only when
// it is a folder (not a link) of this user that no one else may write to; one that another user
// made first, or that others may write to, is refused and the next is tried, except the one
// TAVREL_LOCK_DIR names, which stands alone.
RuntimeFolder UserRuntimeFolder();

// Whether `path` is such a folder; `why` says what is wrong with it when not.
bool OwnPrivateFolder(const std::string& path, std::string* why = nullptr);

}  // namespace tavrel::platform
