#include "client/core/window_services.h"

#include <algorithm>

namespace tavrel::client {

void ObjectsAddObject(RecipientList& list, std::string_view display, std::string_view object) {
  for (const Recipient& r : list) {
    if (std::find(r.objects.begin(), r.objects.end(), object) != r.objects.end()) return;
  }
  list.push_back(Recipient{std::string(display), {std::string(object)}});
}

void cInMacroLink(WindowServices& windows, const TaggedRecord& record) {
  windows.ExecuteMacro(record.cGetString(100));
}

}  // namespace tavrel::client
