/*
 * Reads the arguments from left to right into options that start with their defaults. An unknown
 * option or a bad value ends the parse with an EqmError, and when an option with a value is
 * repeated, the last one counts.
 */
#include "app/qmSampleOptions.h"

#include "postgauge/core/qmExceptions.h"

using namespace qm;

namespace {

// Moves AIndex on to the value, so that the caller's loop does not read it as an option. The value
// is taken as it stands, even when it begins with dashes.
QString ValueOf(const QStringList& AArguments, qsizetype& AIndex) {
    const QString& option = AArguments[AIndex];
    if (AIndex + 1 >= AArguments.size())
        throw EqmError(option.toStdString() + " needs a value");
    return AArguments[++AIndex];
}

} // namespace

TqmSampleOptions ParseSampleOptions(const QStringList& AArguments) {
    TqmSampleOptions options;
    for (qsizetype i = 0; i < AArguments.size(); ++i) {
        const QString& argument = AArguments[i];
        if (argument == QLatin1String("--sandbox")) {
            options.Sandbox = true;
        } else if (argument == QLatin1String("--demo")) {
            options.Demo = true;
            // The demo runs against the sandbox, so --demo alone has to switch it on.
            options.Sandbox = true;
        } else if (argument == QLatin1String("--support-host")) {
            options.SupportHost = ValueOf(AArguments, i);
        } else if (argument == QLatin1String("--screenshot")) {
            options.Screenshot = ValueOf(AArguments, i);
        } else if (argument == QLatin1String("--bits-per-sec")) {
            bool ok = false;
            options.BitsPerSec = ValueOf(AArguments, i).toLongLong(&ok);
            // ok is false for text that is not a number or does not fit into 64 bits.
            if (!ok || options.BitsPerSec < 0)
                throw EqmError("--bits-per-sec needs a number of 0 or more");
        } else {
            throw EqmError("unknown option " + argument.toStdString());
        }
    }
    return options;
}
