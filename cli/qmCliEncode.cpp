// postgauge encode: applies a transfer encoding to a file or standard input.

#include "cli/qmCliCoding.h"
#include "cli/qmCliCommand.h"

using namespace qm;

namespace {

// Sets up an encoder from the command line and leaves reading the input and writing the result to
// RunCliCoding. The options have to be declared and parsed before the encoder is configured,
// because each setting is read back from the parsed options.
int RunEncode(const std::vector<std::string>& args) {
    TqmCliOptions options;
    AddCliMethodOption(options);
    options.AddOption("chars-per-line");
    options.AddFlag("suppress-crlf");
    options.Parse(args);

    TqmEncoder encoder;
    encoder.SetEncodeMethod(CliEncodeMethod(options));
    // Accepts 0 to 1048576 (1 << 20). The upper bound also keeps the value well within int for the
    // cast.
    encoder.SetCharsPerLine(int(options.IntValue("chars-per-line", 76, 0, 1 << 20)));
    encoder.SetSuppressCrlf(options.Has("suppress-crlf"));
    return RunCliCoding(encoder, true, options);
}

const TqmCliRegistration registration{{
    "encode",
    "apply a transfer encoding (base64, quoted-printable, uuencode, 8bit)",
    "--method base64|quoted-printable|uuencode|8bit [--chars-per-line N] [--suppress-crlf] "
    "[FILE]\n"
    "Encodes FILE (or standard input) to standard output.\n"
    "  --method M          the transfer encoding\n"
    "  --chars-per-line N  requested length of encoded lines (default 76; 0 means 76)\n"
    "  --suppress-crlf     no line breaks (quoted-printable: no soft line breaks;\n"
    "                      uuencode: a line names at most 63 bytes)\n",
    RunEncode,
}};

} // namespace
