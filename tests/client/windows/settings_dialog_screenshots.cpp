// Opens the settings dialogs (options pages, advanced protocol, locations, status and auto-reply
// lists) with sample content on the display it is given and writes one PNG each into the
// folder named by its argument, as the X server shows them.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <cstdio>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/windows/location_dialogs.h"
#include "client/windows/options_dialog.h"
#include "client/windows/personal_lists.h"
#include "client/windows/protocol_dialog.h"
#include "protocol/unique_id.h"
#include "ui_FOptions.h"
#include "tests/support/window_shot.h"

using namespace tavrel;
using namespace tavrel::client;
using namespace tavrel::client::windows;

namespace {

// A failed shot comes back null, and it is turned into false here.
bool Shoot(QWidget& window, const QString& folder, const QString& name) {
  return !tavrel::test_support::ShootWindow(window, folder, name).isNull();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // QApplication has already removed the Qt options it knows from argc and argv, so argv[1] is the
  // folder even when options such as -platform are given.
  if (argc < 2) {
    std::fprintf(stderr, "usage: settings_dialog_screenshots <folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  QTemporaryDir dir;
  QDir(dir.path()).mkpath(QStringLiteral("program"));
  RuntimeOptions options;
  // The program file and both settings folders lie inside the temporary folder, so the runtime
  // writes nothing outside it. Machine and user settings share one folder.
  options.program_file = (dir.path() + QStringLiteral("/program/Tavrel")).toStdString();
  options.user_settings = (dir.path() + QStringLiteral("/config")).toStdString();
  options.machine_settings = options.user_settings;
  QUdpSocket probe;
  // Binding to port 0 lets the system choose a free port, which is then read back as the control
  // port.
  probe.bind(QHostAddress::LocalHost, 0);
  options.control_port = probe.localPort();
  options.idle = std::make_unique<ManualIdleSource>();
  ClientRuntime runtime(std::move(options));
  bool ok = true;

  auto* dialog = new TFOptions(runtime, runtime.windows(), {});
  for (const char* page : {"TSNetwork", "TSGeneral", "TSFeatures", "TSFonts", "TSSounds", "TSDirectory", "TSRemote"}) {
    // Pages are found by object name among the dialog's children.
    dialog->ui().PCOptions->setCurrentWidget(dialog->findChild<QWidget*>(QString::fromLatin1(page)));
    // page + 2 skips the "TS" prefix, so "TSNetwork" becomes "options_network". Shoot comes before
    // && ok, so every page is shot even after a failure.
    ok = Shoot(*dialog, folder, QStringLiteral("options_") + QString::fromLatin1(page + 2).toLower()) && ok;
  }
  dialog->close();

  auto* protocol = new TFProtocol(runtime, runtime.windows(), {"192.168.1.20", "10.0.0.5"});
  ok = Shoot(*protocol, folder, QStringLiteral("advanced_protocol")) && ok;
  protocol->close();

  Locations& locations = runtime.links().locations();
  const std::string path = (dir.path() + QStringLiteral("/program/MyLocations")).toStdString();
  locations.CreateTDLocation(path);
  locations.set_table_path(path);
  std::string office;
  // The three sample locations are saved one by one. office keeps the first id, the one named
  // "Office", for the property dialogs below.
  for (const char* name : {"Office", "Home", "Branch"}) {
    const std::string id = CreateUniqueID();
    TLoc* loc = locations.AddLocation(id);
    loc->Identity = name;
    loc->IP = "tavrel.example:35000";
    locations.SaveLocation(id);
    if (office.empty()) office = id;
  }
  LocationContext context{locations, runtime.state().policy, runtime.windows(), runtime.store(), runtime.log(), {}};
  // The list dialog is on the stack, so it is only hidden after its shot. The heap dialogs are
  // closed instead.
  TFLoc list(context);
  list.Prepare(true);
  ok = Shoot(list, folder, QStringLiteral("locations")) && ok;
  list.hide();
  auto* properties = new TFLocProp(context, office);
  ok = Shoot(*properties, folder, QStringLiteral("location_properties")) && ok;
  properties->close();
  auto* dun = new TFLocDUN(context, office, {"Office VPN", "Mobile"});
  ok = Shoot(*dun, folder, QStringLiteral("location_dialup")) && ok;
  dun->close();
  auto* ras = new TFLocRAS(context, office);
  ok = Shoot(*ras, folder, QStringLiteral("location_ras")) && ok;
  ras->close();

  // The status list and the auto-reply list are shot in turn, each into its own file.
  for (const auto& [which, name] : {std::pair{PersonalList::kStatus, "status_list"}, std::pair{PersonalList::kAutoReply, "auto_reply_list"}}) {
    auto* lists = new TFPersonalList(which, runtime.store(), runtime.windows(), runtime.log(), {});
    ok = Shoot(*lists, folder, QString::fromLatin1(name)) && ok;
    lists->close();
  }
  // The exit code is 1 when any shot failed and 0 when all succeeded.
  return ok ? 0 : 1;
}
