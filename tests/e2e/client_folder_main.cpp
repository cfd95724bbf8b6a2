// Prepares a client folder that logs on to a server, for trying the system out:
//   tavrel_client_folder <folder> <server-address> <client-program> [<identity> [<program-name>]]
// <identity> is the name the client's user goes by (the computer name when not given or empty).
// The client is then started as <folder>/program/<program-name> with XDG_CONFIG_HOME set to
// <folder>/config. Prints the client's UID, which messages to it name; a folder that exists
// already is refused (its UID is in its MyIdentity), so that no caller takes an empty answer for one.
#include <filesystem>
#include <iostream>

#include "client_folder_writer.h"
#include "protocol/unique_id.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::cerr << "usage: " << argv[0] << " <folder> <server-address> <client-program> [<identity> [<program-name>]]\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  if (std::filesystem::exists(folder, error)) {
    std::cerr << "The folder " << folder.string() << " exists already; give the path of a new one.\n";
    return 1;
  }
  if (error) {
    std::cerr << "The folder " << folder.string() << " cannot be looked at: " << error.message() << "\n";
    return 1;
  }
  const std::string identity = argc >= 5 ? argv[4] : "";
  const std::string name = argc == 6 ? argv[5] : "Tavrel";
  const std::string uid = tavrel::CreateUniqueID();
  if (!tavrel::test_support::MakeClientFolder(folder, uid, argv[2],
                                              std::filesystem::absolute(argv[3]).string(), name,
                                              identity)) {
    std::cerr << "could not write the client folder " << folder << "\n";
    return 1;
  }
  std::cout << uid << "\n";
  return 0;
}
