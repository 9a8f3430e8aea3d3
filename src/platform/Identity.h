#pragma once
// The program's version and random identifiers.
#include <string>

namespace platform {

// "major.minor" of the build.
std::string ProgramVersion();
// A new random GUID as 32 upper-case hexadecimal digits, no braces, no dashes.
std::string NewGuidHex();

}  // namespace platform
