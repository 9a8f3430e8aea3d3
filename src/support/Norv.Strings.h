#pragma once
// The string helpers live in base/, below the platform layer that uses them;
// this name is kept for the files that still include them from here.
#include "base/Norv.Strings.h"
