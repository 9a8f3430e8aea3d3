#pragma once
// sealora-cli cloud status: what the station's cloud outbox holds and how its sending went,
// as the program last left it in the history file. Reads only; it sends nothing.
#include <filesystem>
#include <string>

struct TCloudStatusArgs {
  std::filesystem::path File;  // the history file; empty: the station's own
  bool Json = false;
};

// Prints the status; returns the exit code. Messages go to standard error.
int RunCloudStatus(const TCloudStatusArgs& AArgs);
