/*
 * Turns the command line into an encoder method and runs an encoder between two threaded block
 * streams, from the chosen input to the output. The method table serves both to check the name and
 * to map it.
 */
#include "cli/qmCliCoding.h"

#include "cli/qmCliBlockStreams.h"
#include "cli/qmCliCommand.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliStreams.h"

#include <utility>
#include <vector>

using namespace qm;

namespace {

// A row added here is at once accepted by --method.
const std::vector<std::pair<std::string, TqmEncodeMethod>> methods = {
    {"base64", cmBase64},
    {"quoted-printable", cmQuotedPrintable},
    {"uuencode", cmUUEncode},
    {"8bit", cm8Bit},
};

constexpr int64_t progressThreshold = 1 << 20;

} // namespace

void AddCliMethodOption(TqmCliOptions& options) {
    options.AddOption("method");
}

TqmEncodeMethod CliEncodeMethod(const TqmCliOptions& options) {
    if (!options.Has("method"))
        throw EqmCliUsageError("option --method is required");
    std::vector<std::string> names;
    for (const auto& [name, method] : methods)
        names.push_back(name);
    const std::string chosen = options.Choice("method", names, {});
    for (const auto& [name, method] : methods)
        if (name == chosen)
            return method;
    return cmBase64; // not reached: Choice accepts only the names above
}

int RunCliCoding(TqmEncoder& encoder, bool encode, const TqmCliOptions& options) {
    options.LimitPositional(1);
    TqmCliInput input = OpenCliInput(options.Positional().empty() ? "" : options.Positional()[0]);
    TqmCliReadAheadStream source(std::move(input.Stream));
    TqmCliWriteBehindStream output(OpenCliOutput());

    // A negative size is an unknown one, which may turn out large: the bar is prepared, but the
    // callback holds it back until 1 MiB is done, so a 300 KiB pipe shows none.
    TqmCliProgress progress(input.Size < 0 || input.Size > progressThreshold);
    if (progress.Active())
        encoder.OnProgress = [&](TPersistent*, int64_t done, int64_t) {
            if (input.Size >= 0 || done > progressThreshold)
                progress.Update(done, input.Size);
        };
    if (encode)
        encoder.Encode(source, output);
    else
        encoder.Decode(source, output);
    // Needed before success is returned: an error in the last blocks surfaces only here, as the
    // stream's destructor drops it.
    output.Flush();
    progress.Finish();
    return qmCliExitOk;
}
