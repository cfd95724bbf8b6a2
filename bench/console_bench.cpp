// The console's pages with many users: the user list message read into the directory, then the
// Groups, Users and Profiles pages built from it (trees and lists), as after a logon.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <string>

#include "console/core/console_directory.h"
#include "console/core/console_messages.h"
#include "console/core/console_pages.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"

namespace {

using namespace tavrel;
using namespace tavrel::console;

// A UsersGroupsSet as the server sends it: each user in two groups of a three-level tree.
TaggedRecord UserList(int users) {
  namespace t = dir_tag;
  TaggedRecord record = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
  for (int i = 0; i < users; ++i) {
    const std::string n = std::to_string(i);
    record.AddString(t::kUID, CreateUniqueID()).AddString(t::kIdentity, "User " + n).AddInteger(t::kSTI, i % 3 + 1)
        .AddInteger(t::kType, 1).AddString(t::kRID, "").AddDateTime(t::kLastLogon, 45000.0 + i).AddInteger(t::kType, 1)
        .AddString(t::kSIP, "10.0.0." + std::to_string(i % 250)).AddString(t::kEMail, "user" + n + "@example.com")
        .AddString(t::kVersion, "3.5.0.1").AddString(t::kAccount, "user" + n).AddString(t::kPassword, cEncryptString("pw" + n))
        .AddBoolean(t::kChangePassword, false)
        .AddString(t::kGroupPath, "G=Team" + std::to_string(i % 40) + ".Dept" + std::to_string(i % 8) + ".Company")
        .AddString(t::kGroupPath, "G=Site" + std::to_string(i % 5));
  }
  return record;
}

void BM_LoadUsersIntoPages(benchmark::State& state) {
  const TaggedRecord list = UserList(static_cast<int>(state.range(0)));
  char folder_template[] = "/tmp/tavrel-console-bench-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  ConsoleLog log(folder != nullptr ? folder : "/tmp");
  for (auto _ : state) {
    ConsoleDirectory directory;
    ConsolePages pages(directory, log, [](const TaggedRecord&) {});
    TaggedRecord record = list;
    pages.cInUsersGroupsSet(record);
    pages.cShowGroups();
    pages.cShowUsers();
    pages.cShowProfiles();
    benchmark::DoNotOptimize(pages.users().rowCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadUsersIntoPages)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
