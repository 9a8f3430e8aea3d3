#pragma once
// The help of each sealora-cli command: its usage, options with their units and the exit codes
// it can end with. One table, so that the general list and each command's page agree.
#include <string>
#include <vector>

// The commands in the order the general help lists them.
std::vector<std::string> CommandNames();
// One line per command with the units used everywhere, for the general help.
std::string CommandsOverview();
// The page of one command; empty when there is no such command.
std::string CommandHelp(const std::string& ACommand);
