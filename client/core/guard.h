#pragma once
// The client's routine guard (the one every program shares).
#include "protocol/guarded.h"
