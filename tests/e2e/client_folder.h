#pragma once
// A user's client folder for runs of the headless client program (see client_folder_writer.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client_folder_writer.h"

namespace tavrel::test_support {

inline void WriteClientFolder(const std::filesystem::path& dir, const std::string& uid,
                              const std::string& server_address, const std::string& headless_program) {
  EXPECT_TRUE(MakeClientFolder(dir, uid, server_address, headless_program));
}

}  // namespace tavrel::test_support
