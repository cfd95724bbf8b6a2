/*
 * Helpers that act on the window services' recipient lists and tagged records.
 */
#include "client/core/window_services.h"

#include <algorithm>

namespace tavrel::client {

// An object already held by any recipient is skipped, so each object appears at most once in the
// list.
void ObjectsAddObject(RecipientList& list, std::string_view display, std::string_view object) {
  for (const Recipient& r : list) {
    if (std::find(r.objects.begin(), r.objects.end(), object) != r.objects.end()) return;
  }
  list.push_back(Recipient{std::string(display), {std::string(object)}});
}

void cInMacroLink(WindowServices& windows, const TaggedRecord& record) {
  // A repeated id: the last one counts.
  const std::vector<Bytes> ids = record.cGetStrings(100);
  // With no tag-100 string, an empty macro name is still passed on.
  windows.ExecuteMacro(ids.empty() ? std::string() : ids.back());
}

}  // namespace tavrel::client
