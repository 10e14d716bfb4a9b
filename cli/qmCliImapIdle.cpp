// postgauge imap idle: a line for each change of one mailbox as the server
// tells it, until Ctrl-C (or --count lines).

#include "cli/qmCliImap.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "postgauge/mail/qmImap.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace qm;

namespace {

// The names must stay plain capital letters: EventLine prints them as they are, and EventJson
// turns them to lower case by arithmetic that holds for A to Z alone.
const char* KindName(TqmImapIdleKind AKind) {
    switch (AKind) {
    case TqmImapIdleKind::Exists:
        return "EXISTS";
    case TqmImapIdleKind::Expunge:
        return "EXPUNGE";
    case TqmImapIdleKind::Fetch:
        return "FETCH";
    }
    return "";
}

// Puts one blank between flags and none at the ends; a message without flags gives an empty text,
// so its line ends in "FLAGS ()".
std::string FlagsText(const std::vector<std::string>& AFlags) {
    std::string text;
    for (const std::string& flag : AFlags)
        text += (text.empty() ? "" : " ") + flag;
    return text;
}

// "EXISTS 5", "EXPUNGE 3", "FETCH 2 UID 9 FLAGS (\Seen)".
std::string EventLine(const TqmImapIdleNotification& ANotification) {
    std::string line =
        std::string(KindName(ANotification.Kind)) + ' ' + std::to_string(ANotification.Number);
    if (ANotification.Kind != TqmImapIdleKind::Fetch)
        return line;
    const TqmImapSummary& fetch = ANotification.Fetch;
    // IMAP numbers UIDs from 1, so 0 marks a notification that came without one: it is left out
    // here and is null in EventJson.
    if (fetch.Uid > 0)
        line += " UID " + std::to_string(fetch.Uid);
    return line + " FLAGS (" + TerminalSafe(FlagsText(fetch.Flags)) + ')';
}

// A Fetch of message 2 with UID 9 and the flag \Seen gives
// {"event":"fetch","number":2,"uid":9,"flags":["\\Seen"]}; the other kinds end after the number.
std::string EventJson(const TqmImapIdleNotification& ANotification) {
    std::string kind = KindName(ANotification.Kind);
    for (char& c : kind)
        c = char(c - 'A' + 'a');
    std::string json =
        "{\"event\":\"" + kind + "\",\"number\":" + std::to_string(ANotification.Number);
    if (ANotification.Kind == TqmImapIdleKind::Fetch) {
        const TqmImapSummary& fetch = ANotification.Fetch;
        json += ",\"uid\":" + (fetch.Uid > 0 ? std::to_string(fetch.Uid) : std::string("null")) +
                ",\"flags\":[";
        for (size_t i = 0; i < fetch.Flags.size(); ++i)
            json += (i > 0 ? "," : "") + Json(fetch.Flags[i]);
        json += ']';
    }
    return json + '}';
}

} // namespace

int RunImapIdle(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.AddOption("count");
    options.Parse(AArgs);
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    // The range starts at 1, so 0 can only be the default and means no limit.
    const int64_t count = options.IntValue("count", 0, 1, 1000000000);
    TqmImap imap;
    ApplyImapOptions(options, imap);
    int64_t printed = 0;
    // The handler refers to options, count and printed in this frame, which outlives the session
    // because RunImapSession is called from here.
    imap.OnIdleNotification = [&](TComponent*, const TqmImapIdleNotification& ANotification,
                                  bool& AEndIdle) {
        const std::string line =
            options.Has("json") ? EventJson(ANotification) : EventLine(ANotification);
        std::printf("%s\n", line.c_str());
        // A reader at the other end of a pipe sees each change as it comes.
        std::fflush(stdout);
        // With --count 2 the first change makes printed 1 and idling goes on, the second makes it
        // 2 and ends it. Without --count the test stops at count > 0 and printed stays 0.
        AEndIdle = count > 0 && ++printed >= count;
    };
    return RunImapSession(imap, [&] {
        // Watching changes nothing: the mailbox is examined, not selected.
        imap.Select(mailbox, true);
        imap.Idle();
    });
}
