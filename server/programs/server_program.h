#pragma once
// What the two server programs share: the life-cycle options from the command line, with the
// installation of the server's services.
#include <vector>

#include "server/life/life_cycle.h"

namespace tavrel::server {

LifeOptions MakeLifeOptions(int argc, char** argv);

}  // namespace tavrel::server
