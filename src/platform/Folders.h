#pragma once
// Where the program keeps and finds its files.
#include <filesystem>

namespace platform {

// $XDG_DATA_HOME (else ~/.local/share) joined with "Orvantis"; created when absent.
std::filesystem::path DataDir();
// The user's documents folder; created when absent.
std::filesystem::path DocumentsDir();
std::filesystem::path TempDir();
// The folder of the running program.
std::filesystem::path AppDir();

}  // namespace platform
