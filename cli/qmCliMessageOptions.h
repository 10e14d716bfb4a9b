#pragma once
// The message options that postgauge compose and send share: recipients,
// subject, texts, files and the encoding with its progress bar.

#include "cli/qmCliOptions.h"

#include <string>

class TqmMailMessage;
class TStrings;

// Every value of a repeatable address option, joined by commas.
std::string JoinedAddresses(const TqmCliOptions& AOptions, const std::string& AName);

// Builds the message from --from, --to, --cc, --bcc, --subject, --charset,
// --text/--text-file, --html/--html-file, --image, --attach, --priority,
// --uuencode and --header-encoding-extensions; an option the command does not
// offer counts as not given. Raises EqmCliUsageError when an option and its
// -file form are both given.
void BuildMessageFromOptions(const TqmCliOptions& AOptions, TqmMailMessage& AMessage);

// The message's source; large attachments show their encoding progress.
const TStrings& EncodeWithProgress(TqmMailMessage& AMessage);
