#pragma once
// What postgauge parse prints, for the subcommands that fetch a message.

#include "cli/qmCliOptions.h"

#include <string>

// Prints the message file AFileName as parse prints it, with the --json and
// --save-attachments options of AOptions.
void PrintParsed(const std::string& AFileName, const TqmCliOptions& AOptions);
