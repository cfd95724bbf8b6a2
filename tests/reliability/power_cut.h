#pragma once
// A program's folder as a power cut leaves it: the fault shim (fault_shim.cpp), preloaded into
// the program, keeps a copy of what the program synced of the watched files (and of the removals
// and renames a later sync took with it); once the program has died, the folder is made what the
// copies are. Not built where the programs are sanitized.
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "tests/server_life/life_test_support.h"

namespace tavrel::testing {

class PowerCut {
 public:
  static bool Available() {
#ifdef TAVREL_FAULT_SHIM
    return true;
#else
    return false;
#endif
  }

  // The files of `folder` whose names start with `names` are watched.
  PowerCut(std::string folder, std::string names) : folder_(std::move(folder)), names_(std::move(names)) {}

  // The program's environment for the shim, from its next start on.
  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> environment{
        {"TAVREL_SHIM_FOLDER", folder_}, {"TAVREL_SHIM_SHADOW", synced_.path()}, {"TAVREL_SHIM_NAMES", names_}};
#ifdef TAVREL_FAULT_SHIM
    environment["LD_PRELOAD"] = TAVREL_FAULT_SHIM;
#endif
    return environment;
  }

  // Once the program has died: each watched file becomes what had been synced of it, a file
  // never synced is gone, and one removed or renamed since the last sync is back (the engine's
  // shared memory goes too: a restart makes it anew).
  void Cut() {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (Watched(entry) && !fs::exists(fs::path(synced_.path()) / entry.path().filename())) fs::remove(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(synced_.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("-shm"))
        fs::copy_file(entry.path(), fs::path(folder_) / name, fs::copy_options::overwrite_existing);
    }
    // What is left is on the disk: the next life starts from it.
    for (const auto& entry : fs::directory_iterator(synced_.path())) fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (Watched(entry)) fs::copy_file(entry.path(), fs::path(synced_.path()) / entry.path().filename());
    }
  }

 private:
  bool Watched(const std::filesystem::directory_entry& entry) const {
    return entry.is_regular_file() && entry.path().filename().string().starts_with(names_);
  }

  std::string folder_;
  std::string names_;
  server::life_test::TempFolder synced_{"tavrel-power-synced"};
};

}  // namespace tavrel::testing
