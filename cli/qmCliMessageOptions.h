#pragma once
// The message options that postgauge compose and send share: recipients,
// subject, texts, files and the encoding with its progress bar.

#include "cli/qmCliOptions.h"

#include <string>
#include <string_view>

namespace qm {
class TqmMailMessage;
class TStream;
class TStrings;
} // namespace qm

// The first control character but tab in an address text, shown as \xHH; empty
// when there is none. Such a text is refused: a line break would turn one
// address into several, a NUL cut it short, where the user gave one.
std::string ControlCharacterIn(std::string_view AText);

// Every value of a repeatable address option, joined by commas; a value that
// holds a control character is a usage error.
std::string JoinedAddresses(const TqmCliOptions& AOptions, const std::string& AName);
// The value of a single address option (--from), checked the same way.
std::string AddressOption(const TqmCliOptions& AOptions, const std::string& AName);

// Builds the message from --from, --to, --cc, --bcc, --subject, --charset,
// --text/--text-file, --html/--html-file, --image, --attach, --priority,
// --uuencode and --header-encoding-extensions; an option the command does not
// offer counts as not given. Raises EqmCliUsageError when an option and its
// -file form are both given.
void BuildMessageFromOptions(const TqmCliOptions& AOptions, qm::TqmMailMessage& AMessage);

// The message's source; large attachments show their encoding progress.
const qm::TStrings& EncodeWithProgress(qm::TqmMailMessage& AMessage);
// Writes the message's source to AOutput as it is composed, never holding it
// whole; large attachments show their encoding progress.
void SaveWithProgress(qm::TqmMailMessage& AMessage, qm::TStream& AOutput);
