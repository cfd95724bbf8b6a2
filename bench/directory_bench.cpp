// The directory pane with 10000 users: the first fill after logon, a refresh after one status
// changed, and an incremental-search keystroke. Runs on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>
#include <cstdlib>

#include "client/core/status_reception.h"
#include "client/windows/directory_pane.h"

namespace {

using namespace tavrel::client;

// Each user gets the UID "UID-i", and its identity number is (i * 7919) % count. For 10000, which
// shares no factor with 7919, this permutes 0..9999, so each identity occurs once but identity
// order differs from UID order.
UserMap ManyUsers(int count) {
  UserMap users;
  for (int i = 0; i < count; ++i) {
    auto user = std::make_unique<TUser>();
    user->UID = "UID-" + std::to_string(i);
    user->Identity = "User " + std::to_string((i * 7919) % count);
    // Every fifth user gets status 2 and the others get 1.
    user->StatusCode = i % 5 == 0 ? 2 : 1;
    // Each user sits in one of 20 W= groups, and every third user also sits in one of 4 D= nodes.
    // For example, i = 3 gives Group3 and Staff.Site3.
    user->GroupNodes.emplace("W=Group" + std::to_string(i % 20), 0);
    if (i % 3 == 0) user->GroupNodes.emplace("D=Staff.Site" + std::to_string(i % 4), 0);
    users.emplace(user->UID, std::move(user));
  }
  return users;
}

void BM_DirectoryFill(benchmark::State& state) {
  const ClientPolicy policy;
  const UserMap users = ManyUsers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The directory is built inside the loop, so each iteration times a new construction and its
    // first fill.
    tavrel::client::windows::TFDirectory directory(policy, users);
    directory.Refresh(true);
    benchmark::DoNotOptimize(directory.tree()->topLevelItemCount());
  }
}
BENCHMARK(BM_DirectoryFill)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DirectoryOneStatusChanged(benchmark::State& state) {
  const ClientPolicy policy;
  UserMap users = ManyUsers(static_cast<int>(state.range(0)));
  tavrel::client::windows::TFDirectory directory(policy, users);
  directory.Refresh(true);
  // Each iteration flips this user's status between 1 and 3, so every Refresh sees a status that
  // differs from the previous one.
  TUser& someone = *users.begin()->second;
  for (auto _ : state) {
    someone.StatusCode = someone.StatusCode == 1 ? 3 : 1;
    directory.Refresh(true);
  }
}
BENCHMARK(BM_DirectoryOneStatusChanged)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DirectorySearchKeystroke(benchmark::State& state) {
  const ClientPolicy policy;
  const UserMap users = ManyUsers(static_cast<int>(state.range(0)));
  tavrel::client::windows::TFDirectory directory(policy, users);
  directory.Refresh(true);
  // The tree is expanded so that the rows under every group are open to the keystroke search.
  directory.tree()->expandAll();
  for (auto _ : state) {
    // An empty search resets the text the view has gathered, so each iteration searches "User 99"
    // from scratch rather than appending it to the last search.
    directory.tree()->keyboardSearch(QString());
    directory.tree()->keyboardSearch(QStringLiteral("User 99"));
  }
}
BENCHMARK(BM_DirectorySearchKeystroke)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Overwrite 0 keeps any platform already set in the environment. This has to run before
  // QApplication chooses its platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
