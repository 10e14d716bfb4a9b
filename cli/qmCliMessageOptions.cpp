/*
 * Turns parsed command line options into a mail message and runs its encoding under a progress
 * bar. BuildMessageFromOptions resolves the priority and both texts before it touches the message,
 * then fills in the rest, with the addresses passing a control character check on their way.
 * EncodeWithProgress and SaveWithProgress share WithEncodingProgress, which hangs a handler on the
 * message for one call and takes it off again.
 */
#include "cli/qmCliMessageOptions.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliStreams.h"
#include "postgauge/mail/qmMailMessage.h"

#include <algorithm>
#include <vector>

using namespace qm;

namespace {

// Attachments from this size on show their encoding progress.
constexpr int64_t progressThreshold = 1 << 20;

// --NAME or the content of --NAME-file; not both.
std::string TextOption(const TqmCliOptions& AOptions, const std::string& AName) {
    // The partner's name is derived, so "text" is checked against "text-file". With neither given
    // the result is an empty string.
    const std::string fileOption = AName + "-file";
    if (AOptions.Has(AName) && AOptions.Has(fileOption))
        throw EqmCliUsageError("--" + AName + " and --" + fileOption + " exclude each other");
    if (AOptions.Has(fileOption))
        return ReadInputBytes(AOptions.Value(fileOption));
    return AOptions.Value(AName);
}

// Choice has already refused other words, so the last branch means "normal", given or by default.
TqmMessagePriority Priority(const TqmCliOptions& AOptions) {
    const std::string priority = AOptions.Choice("priority", {"low", "normal", "high"}, "normal");
    return priority == "low" ? mpLow : priority == "high" ? mpHigh : mpNormal;
}

} // namespace

std::string ControlCharacterIn(std::string_view AText) {
    const auto control = std::find_if(AText.begin(), AText.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; the cast keeps non-ASCII text acceptable.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    return control == AText.end() ? std::string() : TerminalSafe(std::string_view(&*control, 1));
}

namespace {

void CheckAddressOption(std::string_view AText, const std::string& AName) {
    if (const std::string control = ControlCharacterIn(AText); !control.empty())
        throw EqmCliUsageError("--" + AName + " holds a control character (" + control + ")");
}

} // namespace

std::string JoinedAddresses(const TqmCliOptions& AOptions, const std::string& AName) {
    std::string joined;
    for (const std::string& value : AOptions.Values(AName)) {
        CheckAddressOption(value, AName);
        // Commas inside a value pass through, so "a@x" and "b@y,c@z" give "a@x,b@y,c@z".
        joined += (joined.empty() ? "" : ",") + value;
    }
    return joined;
}

std::string AddressOption(const TqmCliOptions& AOptions, const std::string& AName) {
    const std::string value = AOptions.Value(AName);
    CheckAddressOption(value, AName);
    return value;
}

void BuildMessageFromOptions(const TqmCliOptions& AOptions, TqmMailMessage& AMessage) {
    const TqmMessagePriority priority = Priority(AOptions);
    const std::string text = TextOption(AOptions, "text");
    const std::string html = TextOption(AOptions, "html");
    AMessage.SetCharSet(AOptions.Value("charset", "utf-8"));
    AMessage.SetUseHeaderEncodingExtensions(AOptions.Has("header-encoding-extensions"));
    AMessage.BuildMessage(text, html, AOptions.Values("image"), AOptions.Values("attach"));
    AMessage.BeginUpdate();
    AMessage.From().SetFullAddress(AddressOption(AOptions, "from"));
    AMessage.ToList().SetEmailAddresses(JoinedAddresses(AOptions, "to"));
    AMessage.CCList().SetEmailAddresses(JoinedAddresses(AOptions, "cc"));
    AMessage.BCCList().SetEmailAddresses(JoinedAddresses(AOptions, "bcc"));
    AMessage.SetSubject(AOptions.Value("subject"));
    AMessage.SetPriority(priority);
    if (AOptions.Has("uuencode"))
        AMessage.SetMessageFormat(mfUUencode);
    AMessage.EndUpdate();
}

namespace {

// Runs ACompose while a bar follows the encoding of large attachments.
void WithEncodingProgress(TqmMailMessage& AMessage, const std::function<void()>& ACompose) {
    TqmCliProgress progress;
    AMessage.OnEncodingProgress = [&](TqmMailMessage*, TqmMessageBody* ABody, int64_t ADone,
                                      int64_t ATotal) {
        // The threshold is 1048576 bytes; smaller attachments and other kinds of body leave the
        // bar alone.
        if (dynamic_cast<TqmAttachmentBody*>(ABody) && ATotal >= progressThreshold)
            progress.Update(ADone, ATotal);
    };
    // The handler refers to the bar, which ends here.
    struct TqmHandlerReset {
        TqmMailMessage& Message;
        // Locals are destroyed in reverse order, so the handler is cleared while the bar still
        // exists, also when ACompose throws and Finish is skipped.
        ~TqmHandlerReset() { Message.OnEncodingProgress = nullptr; }
    } reset{AMessage};
    ACompose();
    progress.Finish();
}

} // namespace

const TStrings& EncodeWithProgress(TqmMailMessage& AMessage) {
    const TStrings* source = nullptr;
    // ACompose returns nothing, so the result leaves through a captured pointer; it is set
    // whenever the call returns normally.
    WithEncodingProgress(AMessage, [&] { source = &AMessage.MessageSource(); });
    return *source;
}

void SaveWithProgress(TqmMailMessage& AMessage, TStream& AOutput) {
    WithEncodingProgress(AMessage, [&] { AMessage.SaveToStream(AOutput); });
}
