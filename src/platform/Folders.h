#pragma once
// Where the program keeps and finds its files.
#include <filesystem>

namespace platform {

// $XDG_DATA_HOME (else ~/.local/share) joined with "Orvantis", or the folder UseDataDir named;
// created when absent.
std::filesystem::path DataDir();
// Another data folder for the rest of the run (a simulated run keeps its files apart). Call it
// before anything reads the settings and before any worker starts.
void UseDataDir(const std::filesystem::path& AFolder);
// The user's documents folder; created when absent.
std::filesystem::path DocumentsDir();
std::filesystem::path TempDir();
// The folder of the running program.
std::filesystem::path AppDir();

}  // namespace platform
