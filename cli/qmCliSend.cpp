// postgauge send: composes a message (as compose does) or streams a message
// file, and sends it through an SMTP server.

#include "cli/qmCliCommand.h"
#include "cli/qmCliInterrupt.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliMailOptions.h"
#include "cli/qmCliMessageOptions.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliStreams.h"
#include "cli/qmCliVerbosity.h"
#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSmtp.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace qm;

namespace {

// Used only without --eml. The addresses are checked before anything is built, so a missing one is
// reported without reading text or attachments first.
void Compose(const TqmCliOptions& AOptions, TqmMailMessage& AMessage) {
    if (!AOptions.Has("from") || !AOptions.Has("to"))
        throw EqmCliUsageError("--from and --to are required unless --eml is given");
    BuildMessageFromOptions(AOptions, AMessage);
    EncodeWithProgress(AMessage);
}

// Takes the envelope from the options or, where they give none, from the
// header of the message text in AText (from its position), which is all that
// is read of it here; the position is restored.
void TakeEnvelope(const TqmCliOptions& AOptions, TqmSmtp& ASmtp, TStream& AText,
                  const std::string& AName) {
    // The same stream is sent afterwards, so its place is kept before the header lines are read
    // off it.
    const int64_t start = AText.Position();
    TStringList header;
    ReadHeaderLines(AText, header);
    // Not one header line was read, so there is neither an envelope to take nor a message to send.
    if (header.Count() == 0)
        throw EqmCliDataError("the message file " + AName + " is empty");

    TqmMailHeaderFieldList fields;
    fields.Parse(0, header);
    // The envelope is taken from these fields as they stand and as decoded.
    auto checkField = [&](const char* AField, std::string_view AValue) {
        if (const std::string control = ControlCharacterIn(AValue); !control.empty())
            throw EqmCliDataError(std::string("The ") + AField + " field of " + AName +
                                  " holds a control character (" + control + ")");
    };
    // The field is checked twice because decoding can bring out characters that the raw text shows
    // only in encoded form. An encoded word such as =?utf-8?Q?a=0Ab?= looks harmless as it stands,
    // but holds a line feed once decoded.
    auto fieldSender = [&] {
        checkField("From", fields.GetFieldValueByName("From"));
        const std::string sender = fields.DecodeEmailField("From");
        checkField("From", sender);
        return sender;
    };
    // The sender is settled apart from the recipients: --from alone replaces the From field, while
    // the recipients may still come from the message. With --from given, the From field is neither
    // read nor checked.
    ASmtp.SetMailFrom(AOptions.Has("from") ? AddressOption(AOptions, "from") : fieldSender());
    // In a batch one client takes the envelope of message after message, so the recipients of the
    // one before must go first.
    ASmtp.MailToList().Clear();
    TqmEmailAddressList addresses;
    const std::pair<const char*, const char*> recipientFields[] = {
        {"to", "To"}, {"cc", "Cc"}, {"bcc", "Bcc"}};
    for (const auto& [option, field] : recipientFields) {
        if (AOptions.Has("to") || AOptions.Has("cc") || AOptions.Has("bcc")) {
            addresses.SetEmailAddresses(JoinedAddresses(AOptions, option));
        } else {
            checkField(field, fields.GetFieldValueByName(field));
            fields.DecodeEmailListField(field, addresses);
            checkField(field, addresses.EmailAddresses());
        }
        addresses.GetFullAddressList(ASmtp.MailToList(), false);
    }
    // Checked after all three passes, since a message with only Cc or only Bcc is still
    // deliverable.
    if (ASmtp.MailToList().Count() == 0)
        throw EqmCliDataError("no recipient in " + AName +
                              ": give --to or a message with To, Cc or Bcc");
    // Back to the first header line. Without this step the message would be sent without the
    // header just read.
    AText.SetPosition(start);
}

// These options make up a new message, which a finished message file leaves no place for. The
// address options are not in the list, because they may replace the envelope of such a file.
// AOption is the option named in the error, "eml" or "batch".
void CheckNoComposing(const TqmCliOptions& AOptions, const char* AOption) {
    for (const char* name : {"subject", "text", "text-file", "html", "attach", "charset"})
        if (AOptions.Has(name))
            throw EqmCliUsageError(std::string("--") + AOption + " and --" + name +
                                   " exclude each other");
}

// Opens the message file, to be streamed as it is sent, with its envelope;
// "-" is standard input, read once from start to end.
std::unique_ptr<TStream> OpenMessageFile(const TqmCliOptions& AOptions, TqmSmtp& ASmtp) {
    // Standard input has to be seekable here, because TakeEnvelope reads the header and then goes
    // back to the start. The stream returned stands where the message begins, ready for
    // SendStream.
    CheckNoComposing(AOptions, "eml");
    const std::string name = AOptions.Value("eml");
    std::unique_ptr<TStream> file;
    if (name == "-")
        file = OpenSeekableStandardInput();
    else
        file = std::make_unique<TFileStream>(name, fmOpenRead);
    TakeEnvelope(AOptions, ASmtp, *file, name == "-" ? "on standard input" : name);
    return file;
}

void ApplyDsnOptions(const TqmCliOptions& AOptions, TqmCustomSmtp& ASmtp) {
    ASmtp.SetDsnNotify(AOptions.Value("dsn-notify"));
    const std::string ret = AOptions.Value("dsn-ret");
    if (ret == "full")
        ASmtp.SetDsnReturn(drFull);
    else if (ret == "hdrs")
        ASmtp.SetDsnReturn(drHeaders);
    else if (!ret.empty())
        throw EqmCliUsageError("--dsn-ret takes full or hdrs");
    ASmtp.SetDsnEnvelopeId(AOptions.Value("dsn-envid"));
}

// The client with every option of the command applied.
void SetUpClient(const TqmCliOptions& AOptions, TqmSmtp& ASmtp) {
    // Used for the single send, for the trial client of a batch and for each of its workers, so
    // that an option has the same meaning in all of them.
    ApplyMailOptions(AOptions, ASmtp);
    ApplyDsnOptions(AOptions, ASmtp);
    ASmtp.SetHostName(AOptions.Value("ehlo-name"));
    ASmtp.SetSkipFailedRecipients(AOptions.Has("skip-failed-recipients"));
}

// Milliseconds since AStart.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point AStart) {
    // Measured on the steady clock, so setting the system time during a send cannot make the
    // duration wrong or negative. Fractions of a millisecond are dropped.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 AStart)
        .count();
}

// What the server said of the message and each of its recipients, and how
// long it took, as one JSON object on one line.
std::string JsonReport(const TqmSmtp& ASmtp, const std::vector<TqmRecipientResult>& AResults,
                       const std::string& AError, int64_t ADurationMs,
                       const std::string& AFile = {}) {
    // "file" and "error" are present only when there is something to say, so a reader can take the
    // absence of "error" as success. The recipients array is created before the loop and so is
    // there, empty, even when the connection failed before any recipient was named.
    TqmCliJson report;
    if (!AFile.empty())
        report["file"] = AFile;
    report["message_id"] = ASmtp.LastMessageID();
    report["bytes"] = ASmtp.LastMessageSize();
    report["duration_ms"] = ADurationMs;
    if (!AError.empty())
        report["error"] = AError;
    report["recipients"] = TqmCliJson::array();
    for (const TqmRecipientResult& result : AResults)
        report["recipients"].push_back({{"address", result.Address},
                                        {"accepted", result.Accepted},
                                        {"code", result.Code},
                                        {"enhanced_code", result.EnhancedCode},
                                        {"text", result.Text}});
    return JsonText(report, -1);
}

// The address and the server's text come from outside, so both go through TerminalSafe before they
// are printed.
void PrintFailedRecipients(const TqmFailedRecipientList& AFailed) {
    for (int i = 0; i < AFailed.Count(); ++i)
        std::printf("failed: %s: %s\n", TerminalSafe(AFailed[i].Email).c_str(),
                    TerminalSafe(AFailed[i].ErrorText).c_str());
    std::fflush(stdout);
}

// Recipients refused under --skip-failed-recipients: the message went to the
// others (0), or to none: 75 when every refusal was temporary, else 69.
int RefusedRecipientsStatus(const TqmFailedRecipientList& AFailed,
                            const std::vector<TqmRecipientResult>& AResults) {
    // One accepted recipient is enough: the message has been delivered to someone, and a failing
    // status would invite a script to send it again.
    if (std::any_of(AResults.begin(), AResults.end(),
                    [](const TqmRecipientResult& AResult) { return AResult.Accepted; }))
        return qmCliExitOk;
    // A single refusal outside 400 to 499 settles it: with 450 and 550 the result is
    // qmCliExitUnavailable, with 450 and 452 it is qmCliExitTempFail. Trying again later helps
    // only when every refusal may pass.
    for (int i = 0; i < AFailed.Count(); ++i)
        if (AFailed[i].ErrorCode < 400 || AFailed[i].ErrorCode >= 500)
            return qmCliExitUnavailable;
    return qmCliExitTempFail;
}

// One message of a batch: a file of its own, or a message of an mbox file.
struct TBatchMessage {
    // Used in reports and for sorting: the path of the file, or for an mbox file its path with "#"
    // and the message's number, counted from 1.
    std::string Name;
    std::string Path; // a file to stream; empty: Text holds the message
    std::string Text;
};

// The messages of an mbox file (mboxrd: one ">" less on quoted From lines).
std::vector<TBatchMessage> MboxMessages(const std::string& APath) {
    // The whole mbox is held in memory, and each message is then copied into its own Text, so a
    // large file needs about twice its size for a while.
    TFileStream file(APath, fmOpenRead);
    std::string data(size_t(file.Size()), '\0');
    file.ReadBuffer(data.data(), int64_t(data.size()));
    std::vector<TBatchMessage> messages;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        // The line keeps its line feed, so that the text is put together again byte for byte. A
        // last line without one ends at the end of the data.
        end = end == std::string::npos ? data.size() : end + 1;
        const std::string_view line = std::string_view(data).substr(start, end - start);
        start = end;
        // A From line starts a new message and is itself dropped, as it belongs to the mbox format
        // and not to the message. The second message of box.mbox is named box.mbox#2.
        if (line.rfind("From ", 0) == 0) {
            messages.push_back({APath + "#" + std::to_string(messages.size() + 1), {}, {}});
            continue;
        }
        // Text before the first From line has no message to go to, so it shows that the file is of
        // another kind. An empty file never gets here and gives no messages.
        if (messages.empty())
            throw EqmCliUsageError(APath + " is not an mbox file (no From line first)");
        size_t quotes = 0;
        while (quotes < line.size() && line[quotes] == '>')
            ++quotes;
        // Only a run of ">" directly before "From " is quoting. ">From me" becomes "From me" and
        // ">>From me" becomes ">From me", while "> From me" and ">Hello" stay as they are.
        const bool quoted = quotes > 0 && line.substr(quotes).rfind("From ", 0) == 0;
        messages.back().Text.append(quoted ? line.substr(1) : line);
    }
    // The blank line before each From line belongs to the file, not the message.
    for (TBatchMessage& message : messages) {
        // Only one line break is taken off, and only where the text ends in a blank line:
        // "Bye\n\n" becomes "Bye\n". The longer test covers files with CR LF line ends, where a
        // break is two bytes. Further blank lines are part of the message.
        std::string& text = message.Text;
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0)
            text.pop_back();
        else if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0)
            text.resize(text.size() - 2);
    }
    return messages;
}

// The regular files of a folder, by name, or the messages of an mbox file.
std::vector<TBatchMessage> BatchMessages(const std::string& APath) {
    namespace fs = std::filesystem;
    // Whatever is not a folder is read as an mbox, so a path that does not exist fails when the
    // file is opened.
    if (!fs::is_directory(APath))
        return MboxMessages(APath);
    std::vector<TBatchMessage> messages;
    // Subfolders are not entered. Only paths are collected here; each file is opened when its turn
    // comes.
    for (const fs::directory_entry& entry : fs::directory_iterator(APath))
        if (entry.is_regular_file())
            messages.push_back({entry.path().string(), entry.path().string(), {}});
    // A folder is listed in no particular order, so sorting gives each run the same order. The
    // comparison is by bytes: "10.eml" comes before "2.eml".
    std::sort(messages.begin(), messages.end(),
              [](const TBatchMessage& A, const TBatchMessage& B) { return A.Name < B.Name; });
    return messages;
}

// The running batch clients, for a Ctrl-C: each client is stopped on its
// own thread, by a Close posted to that thread's queue.
class TBatchStop {
public:
    // A worker's client; false: the batch is stopping, nothing more is sent.
    bool Enter(TqmSmtp& ASmtp) {
        // The flag is tested and the client added under one lock. Otherwise a Stop between the two
        // steps would miss the client, which would go on sending.
        const std::lock_guard lock(FLock);
        if (FStopping)
            return false;
        // Current is the queue of the calling thread, so Enter has to be called on the thread that
        // uses the client.
        FClients.push_back({&ASmtp, &TqmMessageQueue::Current()});
        return true;
    }
    // Before the client goes: no Close is posted for it from now on.
    void Leave(TqmSmtp& ASmtp) {
        {
            const std::lock_guard lock(FLock);
            std::erase_if(FClients, [&](const TClient& AClient) { return AClient.Smtp == &ASmtp; });
        }
        // Stop may have posted a Close just before the client was removed. It points at a client
        // about to be destroyed, so it is dropped here. The order matters: discarding first would
        // leave a gap for another post. This too must run on the client's own thread.
        TqmMessageQueue::Current().DiscardPosted();
    }
    void Stop() {
        const std::lock_guard lock(FLock);
        FStopping = true;
        // The lock is held while posting, so a client in the list cannot leave halfway. The Close
        // itself runs later, when the client's thread serves its queue, and the client is not
        // touched from this thread.
        for (const TClient& client : FClients)
            client.Queue->Post([smtp = client.Smtp] { smtp->Close(); });
    }
    bool Stopping() {
        const std::lock_guard lock(FLock);
        return FStopping;
    }

private:
    struct TClient {
        TqmSmtp* Smtp;
        TqmMessageQueue* Queue;
    };
    // Guards both the list and the flag, which are used by the workers and by the thread that
    // handles Ctrl-C.
    std::mutex FLock;
    std::vector<TClient> FClients;
    bool FStopping = false;
};

// Runs this thread's queue (where a Ctrl-C's stop arrives) until every
// thread of AThreads has ended.
void JoinServingQueue(std::vector<std::thread>& AThreads, const std::atomic<int>& ARunning) {
    // A plain join would block this thread, and a Ctrl-C would not be acted on until all messages
    // were sent.
    TqmMessageQueue& queue = TqmMessageQueue::Current();
    while (ARunning.load() > 0) {
        pollfd wake{queue.WakeFd(), POLLIN, 0};
        // The wait has a limit because a worker that ends only lowers the counter and does not
        // wake this queue. The loop then looks at the counter again even if nothing was posted.
        queue.Pump().Wait(&wake, 1, 50);
        queue.DispatchAll();
    }
    // The counter reaches zero just before the threads really end, so these joins are short, but
    // they are still needed before the vector is destroyed.
    for (std::thread& thread : AThreads)
        thread.join();
}

// Sends every message of --batch over --connections clients of their own,
// each on a thread of its own; one line (or JSON object) per message.
// Ctrl-C stops every client, and the run ends as a stopped single send does.
int RunBatch(TqmCliOptions& AOptions) {
    // Everything that can be wrong with the command is found before the first thread starts: the
    // options, the password, the trial client and the list of messages. After that, errors belong
    // to single messages.
    CheckNoComposing(AOptions, "batch");
    if (AOptions.Has("eml"))
        throw EqmCliUsageError("--batch and --eml exclude each other");
    const int connections = int(AOptions.IntValue("connections", 1, 1, 256));
    // Asked once for every connection.
    SettlePassword(AOptions);
    {
        // Option errors come once, before any thread starts.
        TqmSmtp probe;
        SetUpClient(AOptions, probe);
    }
    const std::vector<TBatchMessage> messages = BatchMessages(AOptions.Value("batch"));
    const bool json = AOptions.Has("json");
    const bool quiet = Verbosity(AOptions) == cvQuiet;
    // The workers share this index, and each increment hands out one message to one worker. A fast
    // connection therefore takes more messages than a slow one, and no message is taken twice.
    std::atomic<size_t> next{0};
    // The exit status of the first failure.
    std::atomic<int> failureStatus{qmCliExitOk};
    auto fail = [&failureStatus](const std::exception& AError) {
        // The exchange succeeds only while the status is still qmCliExitOk, so later failures
        // leave it alone. First means first in time, which with several connections need not be
        // the first by name.
        int none = qmCliExitOk;
        failureStatus.compare_exchange_strong(none, CliExitStatus(AError, nullptr));
        return CliErrorCause(AError);
    };
    // Starts at the full number and not at zero, as JoinServingQueue could otherwise find zero
    // before the first worker had begun and stop serving the queue.
    std::atomic<int> running{connections};
    TBatchStop stop;
    std::mutex output;
    auto report = [&](const TqmSmtp& ASmtp, const TBatchMessage& AMessage,
                      const std::vector<TqmRecipientResult>& AResults, const std::string& AError,
                      std::chrono::steady_clock::time_point AStart) {
        // One worker prints at a time, so lines of different messages never mix. The flush makes
        // each line visible as soon as its message is done.
        const std::lock_guard lock(output);
        // JSON is printed even with quiet output. Without it, quiet drops only the "sent" lines;
        // failures are still shown.
        if (json)
            std::printf("%s\n", JsonReport(ASmtp, AResults, AError, MillisecondsSince(AStart),
                                           AMessage.Name)
                                    .c_str());
        else if (AError.empty() && !quiet)
            std::printf("sent %s: %s (%lld bytes)\n", TerminalSafe(AMessage.Name).c_str(),
                        TerminalSafe(ASmtp.LastMessageID()).c_str(),
                        static_cast<long long>(ASmtp.LastMessageSize()));
        else if (!AError.empty())
            std::printf("failed %s: %s\n", TerminalSafe(AMessage.Name).c_str(),
                        TerminalSafe(AError).c_str());
        std::fflush(stdout);
    };
    auto work = [&] {
        // The client lives on the stack of its worker and is used for all the messages that worker
        // takes. The results are cleared for each message and filled by the callback during the
        // send.
        TqmSmtp smtp;
        SetUpClient(AOptions, smtp);
        std::vector<TqmRecipientResult> results;
        smtp.OnRecipientResult = [&](TComponent*, const TqmRecipientResult& AResult) {
            results.push_back(AResult);
        };
        const bool entered = stop.Enter(smtp);
        // The stop is tested before an index is taken. With more connections than messages, the
        // surplus workers get an index past the end at once and finish without ever opening a
        // connection.
        for (size_t i; entered && !stop.Stopping() && (i = next++) < messages.size();) {
            const TBatchMessage& message = messages[i];
            results.clear();
            std::string error;
            const auto start = std::chrono::steady_clock::now();
            try {
                std::unique_ptr<TStream> text;
                if (message.Path.empty())
                    text = std::make_unique<TMemoryStream>(message.Text);
                else
                    text = std::make_unique<TFileStream>(message.Path, fmOpenRead);
                TakeEnvelope(AOptions, smtp, *text, message.Name);
                // The connection stays open from one message to the next. If it was lost with a
                // failed message, it is opened again for the one that follows, so one failure does
                // not end the worker.
                if (!smtp.Active())
                    smtp.Open();
                smtp.SendStream(*text);
            } catch (const EqmError& e) {
                error = fail(e);
                // A message the Stop cut off is not sent, and says so only
                // when the server may have it already.
                if (stop.Stopping() && e.ErrorCode() != cStoppedUnconfirmed)
                    continue;
            } catch (const std::exception& e) {
                // An error of another kind is also kept to its message. Leaving the thread's
                // function with an exception would end the whole program.
                error = fail(e);
            }
            report(smtp, message, results, error, start);
        }
        // Comes before the Close below and before the client is destroyed, so that no stop can
        // reach a client that is finishing.
        stop.Leave(smtp);
        try {
            smtp.Close();
        } catch (const std::exception&) {
            // Every message has its report already.
        }
        // The last step of the worker: once all have done this, the main thread stops serving its
        // queue and joins.
        --running;
    };
    std::vector<std::thread> threads;
    {
        // Lives only while the workers run. The handler uses stop, which is declared earlier and
        // so outlasts it.
        const TqmCliInterrupt interrupt([&stop] { stop.Stop(); });
        for (int i = 0; i < connections; ++i)
            threads.emplace_back(work);
        JoinServingQueue(threads, running);
        // A requested stop decides the exit status, whatever failures were recorded, since
        // messages may be left unsent.
        if (interrupt.Requested()) {
            std::fprintf(stderr, "%s\n", SStopped);
            return qmCliExitInterrupted;
        }
    }
    return failureStatus.load();
}

int RunSend(const std::vector<std::string>& args) {
    TqmCliOptions options;
    AddMailOptions(options);
    for (const char* name :
         {"from", "subject", "text", "text-file", "html", "charset", "eml", "ehlo-name",
          "dsn-notify", "dsn-ret", "dsn-envid", "batch", "connections"})
        options.AddOption(name);
    for (const char* name : {"to", "cc", "bcc", "attach"})
        options.AddOption(name, true);
    options.AddFlag("skip-failed-recipients");
    options.AddFlag("json");
    options.Parse(args);
    options.LimitPositional(0);
    // A batch takes another path altogether; all below deals with a single message on this thread.
    if (options.Has("batch"))
        return RunBatch(options);
    if (options.Has("connections"))
        throw EqmCliUsageError("--connections goes with --batch");

    TqmSmtp smtp;
    SetUpClient(options, smtp);
    std::vector<TqmRecipientResult> results;
    smtp.OnRecipientResult = [&](TComponent*, const TqmRecipientResult& AResult) {
        results.push_back(AResult);
    };
    TqmMailMessage message;
    std::unique_ptr<TStream> file;
    // Reading or composing comes before the connection is opened, so a bad file or missing address
    // costs no session with the server. A non-null file later selects SendStream over Send.
    if (options.Has("eml"))
        file = OpenMessageFile(options, smtp);
    else
        Compose(options, message);

    const bool json = options.Has("json");
    TqmCliProgress progress(Verbosity(options) != cvQuiet);
    ShowTransferProgress(smtp, progress);
    // Closing the client makes the running call fail with an error, which the outer catch below
    // recognises by Requested. Declared after smtp, it is destroyed first and cannot call a client
    // that is gone.
    const TqmCliInterrupt interrupt([&smtp] { smtp.Close(); });
    const auto start = std::chrono::steady_clock::now();
    // The inner try deals with what the server said of the message, while the connection may still
    // be usable. The outer one covers opening and closing too, and tells a stop by the user from a
    // real error.
    try {
        smtp.Open();
        try {
            if (file)
                smtp.SendStream(*file);
            else
                smtp.Send(&message);
        } catch (const EqmSmtpError& e) {
            // The progress display is ended before the report is printed, so the two do not mix.
            progress.Finish();
            const bool refused = e.ErrorCode() == cSmtpRecipientsFailed;
            // The value -1 stands for an error that was not about recipients. It equals no exit
            // status, so the tests below pass such an error on.
            const int status =
                refused ? RefusedRecipientsStatus(smtp.FailedRecipients(), results) : -1;
            // The JSON report is printed for a failure too, before the error is thrown again. When
            // some recipient took the message it carries no "error", and the refusals are seen in
            // the recipients alone.
            if (json)
                std::printf("%s\n", JsonReport(smtp, results, status == qmCliExitOk ? "" : e.what(),
                                               MillisecondsSince(start))
                                        .c_str());
            else if (refused)
                PrintFailedRecipients(smtp.FailedRecipients());
            std::fflush(stdout);
            if (status == qmCliExitOk) {
                smtp.Close();
                return qmCliExitOk;
            }
            // The new error carries the status worked out above, which tells temporary from
            // permanent refusals. Other errors go on unchanged with their own status.
            if (refused)
                throw EqmCliStatusError("no recipient accepted the message", status);
            throw;
        }
        progress.Finish();
        if (json) {
            std::printf("%s\n", JsonReport(smtp, results, {}, MillisecondsSince(start)).c_str());
            std::fflush(stdout);
        }
        smtp.Close();
    } catch (const EqmError& e) {
        // Without a request to stop, the error is a true failure and is left to the caller.
        if (!interrupt.Requested())
            throw;
        progress.Abandon();
        return TqmCliInterrupt::ReportStopped(e);
    }
    return qmCliExitOk;
}

// Has to stand above the registration, which reads it during static initialization: objects of one
// source file are initialized from top to bottom.
const std::string SendUsage =
    std::string(
        "--server HOST[:PORT] [options] --from ADDR --to ADDR... [--cc ADDR]... [--bcc ADDR]...\n"
        "    [--subject TEXT] [--text TEXT | --text-file F] [--html TEXT] [--attach F]...\n"
        "    [--charset CS]  |  --eml FILE|- [--from ADDR] [--to ADDR]...\n"
        "Sends a message composed as compose does, or the lines of a message file\n"
        "(its envelope from --from/--to, else from its From, To, Cc and Bcc fields),\n"
        "and prints the recipients the server refused.\n"
        "  |  --batch DIR|FILE.mbox [--connections N] [--from ADDR] [--to ADDR]...\n"
        "Sends every file of DIR, or every message of an mbox file, over N\n"
        "connections at once (default 1), one line per message; exits with the\n"
        "status of the first message that failed.\n"
        "  --ehlo-name NAME       the name announced in EHLO (default: this host)\n"
        "  --skip-failed-recipients  go on when the server refuses a recipient: exits 0\n"
        "                         when the others took the message, 75 or 69 when\n"
        "                         every refusal was temporary or permanent\n"
        "  --json                 the message id, its size, the time taken and every\n"
        "                         recipient's reply as one JSON object (one a line per\n"
        "                         message)\n"
        "  --dsn-notify WHEN      delivery notices: never, or any of success,failure,delay\n"
        "  --dsn-ret full|hdrs    what a notice returns of the message\n"
        "  --dsn-envid ID         the envelope id a notice carries\n") +
    CliMailOptionsUsage + CliVerbosityUsage;

const TqmCliRegistration registration{{
    "send",
    "send a message through an SMTP server",
    SendUsage,
    RunSend,
}};

} // namespace
