// postgauge decode: removes a transfer encoding from a file or standard input.

#include "cli/qmCliCoding.h"
#include "cli/qmCliCommand.h"

using namespace qm;

namespace {

// Larger batches than the encoder's default: fewer reads on big files.
constexpr int cliBatchSize = 1 << 20;

int RunDecode(const std::vector<std::string>& args) {
    TqmCliOptions options;
    AddCliMethodOption(options);
    options.AddFlag("continue-on-error");
    options.Parse(args);

    TqmEncoder encoder;
    encoder.SetEncodeMethod(CliEncodeMethod(options));
    encoder.SetErrorProcessing(options.Has("continue-on-error") ? epContinue : epStop);
    encoder.SetBatchSize(cliBatchSize);
    return RunCliCoding(encoder, false, options);
}

const TqmCliRegistration registration{{
    "decode",
    "remove a transfer encoding (base64, quoted-printable, uuencode, 8bit)",
    "--method base64|quoted-printable|uuencode|8bit [--continue-on-error] [FILE]\n"
    "Decodes FILE (or standard input) to standard output.\n"
    "  --method M           the transfer encoding\n"
    "  --continue-on-error  base64: stop quietly at a character outside the alphabet,\n"
    "                       keeping what was decoded (default: fail with status 2)\n",
    RunDecode,
}};

} // namespace
