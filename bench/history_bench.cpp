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

// A folder of the process's own for a client's files, gone with it (after all that uses it).
struct Folder {
  Folder() { std::filesystem::create_directories(path / "config"); }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tavrel-history-bench-" + std::to_string(::getpid()));
};

// The client's history in a folder of its own, as the client opens it.
class History {
 public:
  History()
      : log_(folder_.path / "Tavrel.log", "Tavrel: "),
        store_(folder_.path / "config"),
        client_(ClientIn(folder_.path)),
        windows_(store_, client_.policy),
        settings_(store_, windows_, client_, log_),
        tables_(log_),
        panes_(windows_),
        history_(tables_, client_.run, settings_, windows_, panes_, store_, log_) {}

  // The table made and read, as at the client's start; null, with the benchmark skipped, when it
  // could not be made.
  MessageHistory* Open(benchmark::State& state) {
    if (!history_.CreateTDHistory(history_.path())) {
      state.SkipWithError("the history could not be made");
      return nullptr;
    }
    history_.RefreshTDHistory();
    return &history_;
  }

 private:
  static ClientState ClientIn(const std::filesystem::path& folder) {
    ClientState client;
    client.run.ProgramFolder = folder.string() + "/";
    return client;
  }

  Folder folder_;
  LogWriter log_;
  platform::SettingsStore store_;
  ClientState client_;
  HeadlessWindows windows_;
  SettingsAccess settings_;
  PersonalTables tables_;
  HeadlessHistoryPanes panes_;
  MessageHistory history_;
};

void BM_FileOneReceivedMessage(benchmark::State& state) {
  History fixture;
  MessageHistory* history = fixture.Open(state);
  if (history == nullptr) return;
  const TaggedRecord message = ReceivedMessage();
  for (auto _ : state) {
    if (history->AddMessageItem("", message, kFolderInbox, nullptr, true, 46000.6) == nullptr) {
      state.SkipWithError("the message could not be filed");
      break;
    }
  }
}
BENCHMARK(BM_FileOneReceivedMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Messages that arrived together, filed as the client files them now: one commit for the lot.
// Per message (items_per_second).
void BM_FileMessagesArrivedTogether(benchmark::State& state) {
  History fixture;
  MessageHistory* history = fixture.Open(state);
  if (history == nullptr) return;
  const std::vector<TaggedRecord> batch(static_cast<std::size_t>(state.range(0)), ReceivedMessage());
  for (auto _ : state) {
    const auto items = history->AddMessageItems(batch, kFolderInbox, 46000.6);
    if (items.empty() || items.back() == nullptr) {
      state.SkipWithError("the messages could not be filed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FileMessagesArrivedTogether)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
