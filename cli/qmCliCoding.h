#pragma once
// What "postgauge encode" and "postgauge decode" share: the method names and
// the streaming run of a configured encoder from an input to standard output.

#include "cli/qmCliOptions.h"
#include "postgauge/text/qmEncoder.h"

#include <string>

// Declares --method on options.
void AddCliMethodOption(TqmCliOptions& options);
// The encoder method named by --method (required).
qm::TqmEncodeMethod CliEncodeMethod(const TqmCliOptions& options);

// Encodes or decodes the input named by the only positional argument (standard
// input when there is none) to standard output, with a progress bar on a
// terminal for inputs over 1 MiB. Returns the exit status.
int RunCliCoding(qm::TqmEncoder& encoder, bool encode, const TqmCliOptions& options);
