// Received messages filed in the client's history, as the client files them before it confirms
// them to the server: the MyHistory table opened, the rows inserted and committed, the table
// closed; one message alone, and a hundred that arrived together. The table lies in a folder
// made under TMPDIR: run it on the disk to be measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/core/client_state.h"
#include "client/core/headless_shell.h"
#include "client/core/headless_windows.h"
#include "client/core/message_history.h"
#include "client/core/personal_tables.h"
#include "client/core/settings_access.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"

namespace {

using namespace tavrel;
using namespace tavrel::client;

TaggedRecord ReceivedMessage() {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(9, CreateUniqueID()).AddString(101, CreateUniqueID()).AddString(102, "Kim");
  r.AddString(103, "Sam").AddString(105, "The weekly figures").AddDateTime(106, 46000.5);
  r.AddStream(104, "<html><body>" + std::string(800, 'x') + "</body></html>");
  return r;
}

void BM_FileOneReceivedMessage(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("tavrel-history-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "config");
  {
    LogWriter log(folder / "Tavrel.log", "Tavrel: ");
    platform::SettingsStore store(folder / "config");
    ClientState client;
    client.run.ProgramFolder = folder.string() + "/";
    HeadlessWindows windows(store, client.policy);
    SettingsAccess settings(store, windows, client, log);
    PersonalTables tables(log);
    HeadlessHistoryPanes panes(windows);
    MessageHistory history(tables, client.run, settings, windows, panes, store, log);
    if (!history.CreateTDHistory(history.path())) state.SkipWithError("the history could not be made");
    history.RefreshTDHistory();
    const TaggedRecord message = ReceivedMessage();
    for (auto _ : state) {
      if (history.AddMessageItem("", message, kFolderInbox, nullptr, true, 46000.6) == nullptr) {
        state.SkipWithError("the message could not be filed");
        break;
      }
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileOneReceivedMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Messages that arrived together, filed as the client files them now: one commit for the lot.
// Per message (items_per_second).
void BM_FileMessagesArrivedTogether(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("tavrel-history-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "config");
  {
    LogWriter log(folder / "Tavrel.log", "Tavrel: ");
    platform::SettingsStore store(folder / "config");
    ClientState client;
    client.run.ProgramFolder = folder.string() + "/";
    HeadlessWindows windows(store, client.policy);
    SettingsAccess settings(store, windows, client, log);
    PersonalTables tables(log);
    HeadlessHistoryPanes panes(windows);
    MessageHistory history(tables, client.run, settings, windows, panes, store, log);
    if (!history.CreateTDHistory(history.path())) state.SkipWithError("the history could not be made");
    history.RefreshTDHistory();
    const std::vector<TaggedRecord> batch(static_cast<std::size_t>(state.range(0)), ReceivedMessage());
    for (auto _ : state) {
      const auto items = history.AddMessageItems(batch, kFolderInbox, 46000.6);
      if (items.empty() || items.back() == nullptr) {
        state.SkipWithError("the messages could not be filed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileMessagesArrivedTogether)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
