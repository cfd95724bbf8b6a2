#pragma once
// Main-thread delivery for Qt programs: with this attached and VCL set, every record the
// component receives is handled, and every event fires, in the thread of the application object.
#include "tavrel/sdk/ksdk.h"

namespace tavrel::sdk::qt {

// Work posted to the running QCoreApplication's thread. Needs an application object when work
// is posted; without one the work runs where it was posted.
TAVREL_SDK_API TKSDK::MainThreadPoster QtMainThreadPoster();

// Attaches the poster and sets VCL.
TAVREL_SDK_API void DeliverOnQtMainThread(TKSDK& component);

}  // namespace tavrel::sdk::qt
