#pragma once
// A firmware transfer that did not end (Ctrl+C, a failure) leaves the sensor in its bootloader,
// where it answers neither for its model nor its version. The checked package is kept in the
// data folder with what it is for, so that the next update goes on with it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct TKeptFirmware {
  std::string Bootloader;  // the bootloader's Bluetooth address
  std::string Model;       // "SL4720"
  int Version = 0, SubVersion = 0;
  std::filesystem::path Package;
};

// The description kept beside the package, and read back: throws std::runtime_error, in words, for
// one that does not hold together (no object, a field missing, no Bluetooth address, no version).
std::string KeptFirmwareNote(const TKeptFirmware& AFor);
TKeptFirmware ReadKeptFirmwareNote(const std::vector<uint8_t>& ABytes);

// <data folder>/firmware
std::filesystem::path KeptFirmwareDir();
// Moves the package into the folder (replacing what was kept) and writes what it is for beside it.
// Throws std::runtime_error or std::filesystem::filesystem_error when it cannot.
void KeepFirmware(const std::filesystem::path& ADownloaded, TKeptFirmware AFor);
// The kept transfer, when there is one that holds together: its description is whole and its
// package a sound one of that model and version. Anything else is removed and AWhy says why.
std::optional<TKeptFirmware> FindKeptFirmware(std::string& AWhy);
// Removes the kept package and its description. Never throws.
void RemoveKeptFirmware();
