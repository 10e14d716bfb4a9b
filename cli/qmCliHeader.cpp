// postgauge header: decodes header values and writes encoded header fields.

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/text/qmUtils.h"

#include <iostream>

using namespace qm;

namespace {

// Decodes the encoded words of a header value, or builds an encoded header field and prints its
// folded lines. RunHeader parses the options once for both forms and chooses by the first
// positional word. That word stays in the list, so RunDecode and RunEncode find their own
// arguments from index 1 on. HeaderEncodingOption serves only the encoding side, where auto is
// passed on as cmNone.
TqmEncodeMethod HeaderEncodingOption(const TqmCliOptions& options) {
    const std::string choice = options.Choice("encoding", {"auto", "q", "b"}, "auto");
    if (choice == "q")
        return cmQuotedPrintable;
    if (choice == "b")
        return cmBase64;
    return cmNone;
}

int RunDecode(const TqmCliOptions& options) {
    // Two words are the form's name and one VALUE. A value with spaces must therefore be quoted in
    // the shell, or it counts as several words.
    if (options.Positional().size() != 2)
        throw EqmCliUsageError("decode takes one VALUE");
    const std::string text =
        DecodeEncodedWords(options.Positional()[1], options.Value("charset", "utf-8"));
    if (options.Has("json"))
        PrintJson({{"value", options.Positional()[1]}, {"text", text}});
    else
        std::cout << TerminalSafe(text) << '\n';
    return qmCliExitOk;
}

int RunEncode(const TqmCliOptions& options) {
    if (options.Positional().size() != 3)
        throw EqmCliUsageError("encode takes NAME and VALUE");
    const std::string& name = options.Positional()[1];
    const std::string& value = options.Positional()[2];
    TStringList lines;
    TqmMailHeaderFieldList header(options.Value("charset", "utf-8"),
                                  int(options.IntValue("chars-per-line", 76, 0, 998)),
                                  HeaderEncodingOption(options));
    // Ties the field list to lines, which is still empty. It has to come before the Add calls,
    // since their output is read from lines below.
    header.Parse(0, lines);
    // These three fields hold addresses, so the value is first parsed into a list and encoded as
    // one. Other names, Subject for example, are encoded as plain text.
    if (IndexOfText(name, {"To", "Cc", "Bcc"}) >= 0) {
        TqmEmailAddressList list;
        list.SetEmailAddresses(value);
        header.AddEncodedEmailList(name, list);
    } else {
        header.AddEncodedField(name, value);
    }
    if (options.Has("json")) {
        TqmCliJson folded = TqmCliJson::array();
        // One array element for each folded line, so the places where the field was broken stay
        // visible.
        for (int i = 0; i < lines.Count(); ++i)
            folded.push_back(lines[i]);
        PrintJson({{"name", name}, {"lines", folded}});
        return qmCliExitOk;
    }
    for (int i = 0; i < lines.Count(); ++i)
        std::cout << TerminalSafe(lines[i]) << '\n';
    return qmCliExitOk;
}

int RunHeader(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("charset");
    options.AddOption("encoding");
    options.AddOption("chars-per-line");
    options.AddFlag("json");
    options.Parse(args);
    const std::vector<std::string>& words = options.Positional();
    // The test for an empty list guards words[0]. A call without words, like one with an unknown
    // word, ends in the usage error below.
    if (!words.empty() && words[0] == "decode")
        return RunDecode(options);
    if (!words.empty() && words[0] == "encode")
        return RunEncode(options);
    throw EqmCliUsageError("expected decode or encode");
}

const TqmCliRegistration registration{{
    "header",
    "decode a header value, or write an encoded header field",
    "decode [--charset CS] [--json] VALUE\n"
    "       postgauge header encode [--charset CS] [--encoding auto|q|b] "
    "[--chars-per-line N] [--json] NAME VALUE\n"
    "decode prints the text of VALUE with its encoded words decoded (raw 8-bit\n"
    "text is read in CS). encode prints the folded lines of the field NAME as a\n"
    "mail header gets them; To, Cc and Bcc take an address list.\n"
    "  --charset CS          character set (default utf-8)\n"
    "  --encoding E          auto (the encoder chooses), q or b (default auto)\n"
    "  --chars-per-line N    fold limit (default 76)\n"
    "  --json                one JSON object: decode {\"value\", \"text\"},\n"
    "                        encode {\"name\", \"lines\"}\n",
    RunHeader,
}};

} // namespace
