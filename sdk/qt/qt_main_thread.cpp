/*
 * Hands component work to the Qt application object's thread as queued calls, and attaches that
 * poster to a component with VCL switched on.
 */
#include "tavrel/sdk/qt_main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tavrel::sdk::qt {

TKSDK::MainThreadPoster QtMainThreadPoster() {
  return [](std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object, the work runs at once in the posting thread.
    if (app == nullptr) {
      work();
      return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  };
}

void DeliverOnQtMainThread(TKSDK& component) {
  component.SetMainThreadPoster(QtMainThreadPoster());
  component.SetVCL(true);
}

}  // namespace tavrel::sdk::qt
