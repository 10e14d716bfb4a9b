/*
 * Models the parts of a mail message (text, attachment, image, nested multipart) and the list that
 * owns them. For output, ComposeBodyHeader writes a part's fields and GetEncodedData encodes what
 * GetSourceStream supplies. For input, ParseBodyHeader sets type and encoding first, because
 * AddData then decodes by them and passes the result to DataAdded. Parts take defaults, error mode
 * and events from their message and report changes to it. A multipart keeps its parts in an inner
 * message whose list is tied to the outer one, so nested parts follow the same path.
 */
#include "postgauge/mail/qmMessageBodies.h"

#include "postgauge/core/qmDateTime.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <cstdio>
#include <exception>
#include <map>
#include <sys/stat.h>

namespace qm {

namespace {

// A directory or other non-regular file counts as missing, and so does an empty name.
bool FileExists(const std::string& AFileName) {
    struct stat info {};
    return !AFileName.empty() && ::stat(AFileName.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string FieldValue(const TqmMailHeaderFieldList& AHeader, std::string_view AName) {
    return AHeader.GetFieldValueByName(AName);
}

std::string MainValue(const TqmMailHeaderFieldList& AHeader, std::string_view AName) {
    return AHeader.GetMainItemValue(FieldValue(AHeader, AName));
}

std::string ParameterValue(const TqmMailHeaderFieldList& AHeader, std::string_view AName,
                           std::string_view AParameter) {
    return AHeader.GetItemValue(FieldValue(AHeader, AName), AParameter);
}

std::string DecodedParameter(TqmMailHeaderFieldList& AHeader, std::string_view AName,
                             std::string_view AParameter) {
    return AHeader.DecodeFieldItem(FieldValue(AHeader, AName), AParameter);
}

std::string WithoutAngleBrackets(const std::string& AValue) {
    if (AValue.size() >= 2 && AValue.front() == '<' && AValue.back() == '>')
        return AValue.substr(1, AValue.size() - 2);
    return AValue;
}

// Text joined with CRLF where a lone CR or LF also ends a line, so that no
// composed line can hold a line break character.
std::string JoinTextLines(const TStrings& ALines) {
    std::string text;
    for (int i = 0; i < ALines.Count(); ++i) {
        const std::string_view line = ALines.Line(i);
        for (size_t k = 0; k < line.size(); ++k) {
            const char c = line[k];
            if (c == '\r' || c == '\n') {
                text += "\r\n";
                // CR LF is one break, so the LF is skipped. "a\r\nb" gives two lines, while
                // "a\n\rb" gives three with an empty one between.
                if (c == '\r' && k + 1 < line.size() && line[k + 1] == '\n')
                    ++k;
            } else {
                text += c;
            }
        }
        text += "\r\n";
    }
    return text;
}

// Whether the bytes from the stream's position on come back unchanged when
// sent as lines of text: every line ends with CRLF, none holds a NUL or a lone
// CR or LF, none is longer than a message line may be. The position is kept.
bool SurvivesAsLines(TStream& AData) {
    // The limit that the mail standard sets for a line without its CRLF.
    constexpr size_t maxLineLength = 998;
    const int64_t start = AData.Position();
    char buffer[1 << 14];
    // Line length and the pending CR live outside the read loop, so a line or a CR LF pair split
    // between two buffers is still judged as one.
    size_t lineLength = 0;
    bool afterCR = false;
    bool safe = true;
    for (int64_t n; safe && (n = AData.Read(buffer, sizeof buffer)) > 0;) {
        for (int64_t i = 0; i < n && safe; ++i) {
            const char c = buffer[i];
            if (afterCR) {
                safe = c == '\n';
                afterCR = false;
                lineLength = 0;
            } else if (c == '\r') {
                afterCR = true;
            } else {
                safe = c != '\n' && c != '\0' && ++lineLength <= maxLineLength;
            }
        }
    }
    AData.SetPosition(start);
    // The last line must be closed as well: "abc" without a CRLF leaves lineLength at 3 and fails,
    // while an empty stream passes.
    return safe && !afterCR && lineLength == 0;
}

// The date-time as the original class library writes a float: 15 significant digits.
std::string FloatText(double AValue) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", AValue);
    return buffer;
}

// Suspends the message's change notification for a scope.
class TqmMessageUpdate {
public:
    explicit TqmMessageUpdate(TqmMailMessage& AMessage) : FMessage(AMessage) {
        FMessage.BeginUpdate();
    }
    // Destructors are noexcept by default, so without noexcept(false) an error from a change
    // handler would end the program instead of reaching the caller.
    ~TqmMessageUpdate() noexcept(false) {
        // While an error passes, a failing change handler must not replace it.
        try {
            FMessage.EndUpdate();
        } catch (...) {
            // The error caught here no longer counts as uncaught, so a count above zero means that
            // this scope is being left because of another error.
            if (!std::uncaught_exceptions())
                throw;
        }
    }
    TqmMessageUpdate(const TqmMessageUpdate&) = delete;
    TqmMessageUpdate& operator=(const TqmMessageUpdate&) = delete;

private:
    TqmMailMessage& FMessage;
};

std::map<std::string, TqmMessageBodyClass>& BodyClasses() {
    // Created on first use, so a class can be registered from the static initialiser of another
    // source file, whatever order the files are initialised in.
    static std::map<std::string, TqmMessageBodyClass> classes;
    return classes;
}

// Turns a body type into a function that appends a new body of that type to a given list, which
// lets ReadItems create bodies from a name.
template <class T> TqmMessageBodyClass BodyClassOf() {
    return [](TqmMessageBodies& ABodies) -> TqmMessageBody& { return ABodies.Add<T>(); };
}

// Runs during static initialisation. The names are looked up by ReadItems and so must equal what
// ClassName() returns, since that is what WriteItems stores.
const bool bodyClassesRegistered = [] {
    TqmMessageBodies::RegisterBodyClass("TqmTextBody", BodyClassOf<TqmTextBody>());
    TqmMessageBodies::RegisterBodyClass("TqmAttachmentBody", BodyClassOf<TqmAttachmentBody>());
    TqmMessageBodies::RegisterBodyClass("TqmMultipartBody", BodyClassOf<TqmMultipartBody>());
    TqmMessageBodies::RegisterBodyClass("TqmImageBody", BodyClassOf<TqmImageBody>());
    return true;
}();

} // namespace

// ---------------------------------------------------------------------------
// TqmMessageBody

TqmMessageBody::TqmMessageBody(TqmMessageBodies& AOwner) : FOwner(AOwner) {
    FEncoder.SetSuppressCrlf(false);
    // Both handlers capture this, so a body must stay at its address. The list holds bodies
    // through unique_ptr, and growing or reordering it does not move them.
    FEncoder.OnProgress = [this](TPersistent*, int64_t ABytesProceed, int64_t ATotalBytes) {
        MailMessage().DoEncodingProgress(this, ABytesProceed, ATotalBytes);
    };
    FExtraFields.OnChange = [this](TStrings&) { ChangedMessage(); };
}

TqmMessageBody::~TqmMessageBody() = default;

// Goes through the list and not through a stored message. For a part inside a multipart the list
// points to the outer message, so settings and events come from there.
TqmMailMessage& TqmMessageBody::MailMessage() const {
    return FOwner.MailMessage();
}

void TqmMessageBody::ChangedMessage() {
    MailMessage().Changed();
}

// Like the other setters, notifies the message only when the value really changes, so storing the
// same value again does not mark the message as changed.
void TqmMessageBody::SetContentType(const std::string& Value) {
    if (FContentType == Value)
        return;
    FContentType = Value;
    ChangedMessage();
}

void TqmMessageBody::SetEncoding(TqmEncodeMethod Value) {
    if (FEncoding == Value)
        return;
    FEncoding = Value;
    ChangedMessage();
}

void TqmMessageBody::SetContentDisposition(const std::string& Value) {
    if (FContentDisposition == Value)
        return;
    FContentDisposition = Value;
    ChangedMessage();
}

void TqmMessageBody::RegisterFields() {
    // The test before adding keeps the list free of duplicates if the method runs again or a
    // derived class adds its own names.
    for (const char* name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"})
        if (FKnownFields.IndexOf(name) < 0)
            FKnownFields.Add(name);
}

// Append calls this for a new body, so it doubles as the place where defaults are set. Derived
// versions call it first and then put their own values over the emptied ones.
void TqmMessageBody::Clear() {
    FExtraFields.Clear();
    FContentType.clear();
    FEncoding = MailMessage().Encoding();
    FContentDisposition.clear();
    FHeaderSource.Clear();
    FEncodedSize = FEncodedLines = FEncodedStart = FHeaderStart = 0;
    FFinalBreakIsData = false;
}

// In a message that is not multipart, an encoding set on the message overrides the one stored
// here: with cmBase64 there and cmQuotedPrintable here the result is cmBase64. In a multipart
// message the body's own value counts.
TqmEncodeMethod TqmMessageBody::GetEncoding() const {
    const TqmMailMessage& message = MailMessage();
    if (!message.IsMultiPart() && message.Encoding() != cmNone)
        return message.Encoding();
    return FEncoding;
}

// Derived Assign methods call this last. Copying text or a file name can make the target choose an
// encoding or a content type of its own, and these lines then put the source's values back over
// it.
void TqmMessageBody::AssignBase(const TqmMessageBody& ASource) {
    FExtraFields.Assign(ASource.FExtraFields);
    SetContentType(ASource.ContentType());
    // Copies the encoding in effect at the source, which may come from its message and not from
    // its own field.
    SetEncoding(ASource.GetEncoding());
    SetContentDisposition(ASource.ContentDisposition());
    FHeaderSource.Assign(ASource.FHeaderSource);
    FEncodedSize = ASource.FEncodedSize;
    FEncodedLines = ASource.FEncodedLines;
    FEncodedStart = ASource.FEncodedStart;
    FHeaderStart = ASource.FHeaderStart;
}

void TqmMessageBody::Assign(const TPersistent& Source) {
    const auto* body = dynamic_cast<const TqmMessageBody*>(&Source);
    if (!body) {
        TPersistent::Assign(Source);
        return;
    }
    // Holds back change notifications until the whole copy is done, so that handlers do not meet a
    // half-copied body.
    TqmMessageUpdate update(MailMessage());
    AssignBase(*body);
}

// The values carry no tags, so the order here must match WriteBaseData exactly.
void TqmMessageBody::ReadBaseData(TReader& AReader) {
    FExtraFields.SetText(AReader.ReadString());
    SetContentType(AReader.ReadString());
    SetEncoding(TqmEncodeMethod(AReader.ReadInteger()));
    SetContentDisposition(AReader.ReadString());
}

void TqmMessageBody::WriteBaseData(TWriter& AWriter) const {
    AWriter.WriteString(FExtraFields.Text());
    AWriter.WriteString(FContentType);
    AWriter.WriteInteger(GetEncoding());
    AWriter.WriteString(FContentDisposition);
}

void TqmMessageBody::ReadData(TReader& AReader) {
    ReadBaseData(AReader);
}

void TqmMessageBody::WriteData(TWriter& AWriter) const {
    WriteBaseData(AWriter);
}

void TqmMessageBody::ComposeBodyHeader(TqmMailHeaderFieldList&) {}

// Writes the fields directly and not through the setters, so reading a header does not report
// changes from here.
void TqmMessageBody::ParseBodyHeader(TqmMailHeaderFieldList& AHeader) {
    FContentType = MainValue(AHeader, "Content-Type");
    FEncoding = TransferEncodingByName(FieldValue(AHeader, "Content-Transfer-Encoding"));
    if (FEncoding == cmNone)
        FEncoding = MailMessage().Encoding();
    // Must follow the lines that settle FEncoding, because GetEncoding reads it.
    AHeader.SetHeaderEncoding(GetEncoding());
    FContentDisposition = MainValue(AHeader, "Content-Disposition");
}

// Takes off the one line break that ends the last line, since in a multipart the break before a
// boundary belongs to the boundary. "abc\r\n" shrinks from 5 bytes to 3. FFinalBreakIsData marks
// data whose final break is to be kept.
void TqmMessageBody::BeforeDataAdded(TStream& AData) {
    const int64_t size = AData.Size();
    if (size < 2 || FFinalBreakIsData)
        return;
    char tail[2];
    AData.SetPosition(size - 2);
    AData.ReadBuffer(tail, 2);
    if (tail[0] == '\r' && tail[1] == '\n')
        AData.SetSize(size - 2);
}

void TqmMessageBody::DataAdded(TStream& AData) {
    AData.SetPosition(0);
    MailMessage().DoDataAdded(this, &AData);
}

// The error mode decides what bad data leads to. meStop lets the error through,
// meExtractMaximumData keeps what could be decoded, and the remaining case stores the data
// undecoded.
void TqmMessageBody::DecodeData(TStream& ASource, TStream& ADestination) {
    const TqmMessageErrorProcessing mode = MailMessage().ErrorProcessing();
    FEncoder.SetEncodeMethod(GetEncoding());
    FEncoder.SetErrorProcessing(mode == meExtractMaximumData ? epContinue : epStop);
    if (mode == meStop) {
        FEncoder.Decode(ASource, ADestination);
        return;
    }
    try {
        FEncoder.Decode(ASource, ADestination);
    } catch (const EqmEncoderError&) {
        if (mode == meExtractMaximumData)
            return; // the destination keeps what was decoded
        // Part of the output may already be written and the source partly read, so both go back to
        // the start before the bytes are passed through with cmNone.
        ADestination.SetSize(0);
        ADestination.SetPosition(0);
        ASource.SetPosition(0);
        FEncoder.SetEncodeMethod(cmNone);
        FEncoder.Decode(ASource, ADestination);
    }
}

// The options are taken from the message on each call, so a setting changed after the body was
// added still takes effect.
void TqmMessageBody::EncodeData(TStream& ASource, TStream& ADestination) {
    FEncoder.SetAllowESC(MailMessage().AllowESC());
    FEncoder.SetCharsPerLine(MailMessage().CharsPerLine());
    FEncoder.SetEncodeMethod(GetEncoding());
    FEncoder.Encode(ASource, ADestination);
}

void TqmMessageBody::ChooseEncoding() {
    // Picks an encoding only while none is set. Once a choice other than cmNone is stored, later
    // changes of the content keep it. During parsing the header decides instead.
    if (GetEncoding() != cmNone || MailMessage().IsParse())
        return;
    std::unique_ptr<TStream> source = GetSourceStream();
    if (!source)
        return;
    FEncoder.SetAllowESC(MailMessage().AllowESC());
    FEncoder.SetCharsPerLine(MailMessage().CharsPerLine());
    FEncoding = FEncoder.GetPreferredEncoding(*source);
    // Lets a derived class examine the data as well; an attachment finds out here whether it needs
    // Base64.
    SourceOpened(*source);
}

// Entry point for received data, still encoded. AData is changed: its final line break may be cut
// off.
void TqmMessageBody::AddData(TStream& AData, int ALineCount) {
    std::unique_ptr<TStream> destination = GetDestinationStream();
    if (HasEncodedData() && AData.Size() > 0 && ALineCount > 0) {
        // Recorded before BeforeDataAdded shortens the data, so the size is that of the part as
        // received.
        FEncodedSize = int(AData.Size());
        FEncodedLines = ALineCount;
    }
    BeforeDataAdded(AData);
    AData.SetPosition(0);
    // No destination means that nobody wants the data; it is then neither decoded nor announced.
    if (destination) {
        DecodeData(AData, *destination);
        DataAdded(*destination);
    }
}

std::unique_ptr<TMemoryStream> TqmMessageBody::GetEncodedData() {
    std::unique_ptr<TStream> source = GetSourceStream();
    auto result = std::make_unique<TMemoryStream>();
    if (source) {
        // Must come before EncodeData: for an attachment it sets the flag that GetEncoding
        // consults, and the data would otherwise be encoded by an outdated answer.
        SourceOpened(*source);
        EncodeData(*source, *result);
    }
    // The result is rewound for reading, and it is an empty stream, not null, when there is no
    // source.
    result->SetPosition(0);
    return result;
}

// ---------------------------------------------------------------------------
// TqmTextBody

TqmTextBody::TqmTextBody(TqmMessageBodies& AOwner) : TqmMessageBody(AOwner) {
    // A change of the text can call for another encoding, so the choice is made before the message
    // hears of the change.
    FStrings.OnChange = [this](TStrings&) {
        ChooseEncoding();
        ChangedMessage();
    };
}

// Outside a multipart message the text is the whole message, so the message's character set
// applies and FCharSet is passed over.
std::string TqmTextBody::CharSet() const {
    return MailMessage().IsMultiPart() ? FCharSet : MailMessage().CharSet();
}

std::string TqmTextBody::ComposedCharSet() const {
    std::string charSet = CharSet();
    // A parsed part that named no character set was read byte for byte and is
    // written so.
    if (charSet.empty() && !HeaderSource().Empty())
        return charSet;
    if (charSet.empty())
        charSet = MailMessage().CharSet();
    // Tests the text in the joined form that GetSourceStream converts. Header and data both take
    // their character set from this method, which keeps the declared name in step with the bytes.
    return charSet.empty() ? charSet : CharSetCarrying(JoinTextLines(FStrings), charSet);
}

void TqmTextBody::SetCharSet(const std::string& Value) {
    if (FCharSet == Value)
        return;
    FCharSet = Value;
    ChangedMessage();
}

void TqmTextBody::Clear() {
    TqmMessageBody::Clear();
    FStrings.Clear();
    // The base class has just emptied the type, so this must come after its Clear.
    SetContentType("text/plain");
    FCharSet = MailMessage().CharSet();
}

void TqmTextBody::Assign(const TPersistent& Source) {
    const auto* body = dynamic_cast<const TqmTextBody*>(&Source);
    if (!body) {
        TqmMessageBody::Assign(Source);
        return;
    }
    TqmMessageUpdate update(MailMessage());
    FStrings.Assign(body->FStrings);
    SetCharSet(body->CharSet());
    // Comes last because assigning the strings runs their change handler, which may have picked an
    // encoding for the new text.
    AssignBase(*body);
}

// The text is read first, so that the encoding its change handler may choose is replaced by the
// stored one in ReadBaseData.
void TqmTextBody::ReadData(TReader& AReader) {
    FStrings.SetText(AReader.ReadString());
    SetCharSet(AReader.ReadString());
    ReadBaseData(AReader);
}

void TqmTextBody::WriteData(TWriter& AWriter) const {
    AWriter.WriteString(FStrings.Text());
    AWriter.WriteString(CharSet());
    WriteBaseData(AWriter);
}

void TqmTextBody::ComposeBodyHeader(TqmMailHeaderFieldList& AHeader) {
    // A parsed part without a charset stays so unless its text needs one.
    const std::string composed = ComposedCharSet();
    // With no character set of its own and "utf-8" on the message, a text that fits "utf-8" gets
    // no charset item; if ComposedCharSet returns another name, that name is written.
    const std::string charSet =
        CharSet().empty() && composed == MailMessage().CharSet() ? std::string() : composed;
    if (!ContentType().empty()) {
        AHeader.AddField("Content-Type", ContentType());
        if (!charSet.empty())
            AHeader.AddQuotedFieldItem("Content-Type", "charset", charSet);
    }
    AHeader.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
    AHeader.AddFields(ExtraFields());
}

void TqmTextBody::ParseBodyHeader(TqmMailHeaderFieldList& AHeader) {
    TqmMessageBody::ParseBodyHeader(AHeader);
    FCharSet = ParameterValue(AHeader, "Content-Type", "charset");
    // Passes on CharSet() and not FCharSet, so outside a multipart message the header gets the
    // message's character set.
    AHeader.SetCharSet(CharSet());
}

std::unique_ptr<TStream> TqmTextBody::GetSourceStream() {
    // Every line ends with its line break, so the text reads back line for line.
    const std::string text = JoinTextLines(FStrings);
    const TqmByteArray bytes = TqmTranslator::GetBytes(text, ComposedCharSet());
    auto stream = std::make_unique<TMemoryStream>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    stream->SetPosition(0);
    return stream;
}

std::unique_ptr<TStream> TqmTextBody::GetDestinationStream() {
    return std::make_unique<TMemoryStream>();
}

void TqmTextBody::DataAdded(TStream& AData) {
    // Empty data leaves the strings alone and raises no event.
    if (AData.Size() == 0)
        return;
    std::string bytes(size_t(AData.Size()), '\0');
    AData.SetPosition(0);
    AData.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    FStrings.BeginUpdate();
    try {
        AddTextStr(FStrings, TqmTranslator::GetString(bytes, CharSet()), false);
    } catch (...) {
        // EndUpdate must also run when the conversion fails, or the strings would stay locked and
        // report no further changes.
        FStrings.EndUpdate();
        throw;
    }
    FStrings.EndUpdate();
    // The event comes after EndUpdate, so a handler finds the strings already filled.
    TqmMessageBody::DataAdded(AData);
}

// Appends a new body of the same type as this one to AOwner. TqmMessageBodies::Assign relies on it
// to copy a list without knowing the types in it.
TqmMessageBody& TqmTextBody::NewInstance(TqmMessageBodies& AOwner) const {
    return AOwner.Add<TqmTextBody>();
}

// ---------------------------------------------------------------------------
// TqmAttachmentBody

TqmAttachmentBody::TqmAttachmentBody(TqmMessageBodies& AOwner) : TqmMessageBody(AOwner) {}

void TqmAttachmentBody::RegisterFields() {
    TqmMessageBody::RegisterFields();
    for (const char* name : {"Content-Description", "Content-ID"})
        if (FKnownFields.IndexOf(name) < 0)
            FKnownFields.Add(name);
}

void TqmAttachmentBody::Clear() {
    TqmMessageBody::Clear();
    FFileName.clear();
    SetContentType("application/octet-stream");
    FContentID.clear();
    // The flag belongs to the file examined before, so it goes together with the name.
    FNeedsBase64 = false;
}

// Stores the name without the extra steps that TqmImageBody adds in SetFileName. ChooseEncoding
// may come back here through GetSourceStream; because FFileName is set first, that inner call
// finds the same name and returns, unless a load handler changed it.
void TqmAttachmentBody::StoreFileName(const std::string& Value) {
    if (FFileName == Value)
        return;
    FFileName = Value;
    ChooseEncoding();
    ChangedMessage();
}

void TqmAttachmentBody::SetFileName(const std::string& Value) {
    StoreFileName(Value);
}

void TqmAttachmentBody::SetContentID(const std::string& Value) {
    if (FContentID == Value)
        return;
    FContentID = Value;
    ChangedMessage();
}

// Three rules in order: a uuencoded message fixes the method, then the base class chooses, then
// plain methods give way to Base64 for data that SourceOpened found unfit for lines.
TqmEncodeMethod TqmAttachmentBody::GetEncoding() const {
    if (MailMessage().MessageFormat() == mfUUencode)
        return cmUUEncode;
    const TqmEncodeMethod chosen = TqmMessageBody::GetEncoding();
    // A file's bytes must arrive as they are, not as canonical text lines.
    return FNeedsBase64 && (chosen == cmNone || chosen == cm8Bit) ? cmBase64 : chosen;
}

void TqmAttachmentBody::ChooseEncoding() {
    // While the flag is set, GetSourceStream returns null for a missing file, so a name can be
    // assigned before its file exists. It is reset on an error too, because GetEncodedData must
    // not inherit it.
    FCheckFileExists = true;
    try {
        TqmMessageBody::ChooseEncoding();
    } catch (...) {
        FCheckFileExists = false;
        throw;
    }
    FCheckFileExists = false;
}

void TqmAttachmentBody::SourceOpened(TStream& ASource) {
    // Cleared before GetEncoding is asked, or the answer for the previous data would come back as
    // cmBase64 and the new data would go untested. A file "a\nb" under cmNone fails on its lone LF
    // and sets the flag.
    FNeedsBase64 = false;
    const TqmEncodeMethod chosen = GetEncoding();
    FNeedsBase64 = (chosen == cmNone || chosen == cm8Bit) && !SurvivesAsLines(ASource);
}

void TqmAttachmentBody::Assign(const TPersistent& Source) {
    const auto* body = dynamic_cast<const TqmAttachmentBody*>(&Source);
    if (!body) {
        TqmMessageBody::Assign(Source);
        return;
    }
    TqmMessageUpdate update(MailMessage());
    // The name goes before the id: an image makes up an id when it gets a name and has none, and
    // the next line replaces it with the source's id.
    SetFileName(body->FileName());
    SetContentID(body->ContentID());
    AssignBase(*body);
}

void TqmAttachmentBody::ReadData(TReader& AReader) {
    SetFileName(AReader.ReadString());
    ReadBaseData(AReader);
}

void TqmAttachmentBody::WriteData(TWriter& AWriter) const {
    AWriter.WriteString(FFileName);
    WriteBaseData(AWriter);
}

// ComposeDataFields is the part that an image replaces; the extra fields follow in either case.
void TqmAttachmentBody::ComposeBodyHeader(TqmMailHeaderFieldList& AHeader) {
    ComposeDataFields(AHeader);
    AHeader.AddFields(ExtraFields());
}

void TqmAttachmentBody::ComposeDataFields(TqmMailHeaderFieldList& AHeader) {
    // Only the last part of the path is sent: "C:\docs\a.pdf" goes out as "a.pdf", which keeps
    // local folder names out of the message.
    const std::string name = ExtractFileName(FFileName);
    const bool extensions = MailMessage().UseHeaderEncodingExtensions();
    if (!ContentType().empty()) {
        AHeader.AddField("Content-Type", ContentType());
        AHeader.AddFileNameItem("Content-Type", "name", name, extensions);
    }
    AHeader.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
    AHeader.AddField("Content-Disposition",
                     ContentDisposition().empty() ? "attachment" : ContentDisposition());
    AHeader.AddFileNameItem("Content-Disposition", "filename", name, extensions);
    // The id is kept bare in FContentID; the brackets are added here and taken off again in
    // ParseBodyHeader.
    if (!FContentID.empty())
        AHeader.AddField("Content-ID", "<" + FContentID + ">");
}

namespace {

// The name from the disposition (or a "filename" on the type).
std::string DispositionFileName(TqmMailHeaderFieldList& AHeader) {
    // The "filename*" form carries its own character set, so it is tried before the plain one.
    std::string name = DecodedParameter(AHeader, "Content-Disposition", "filename*");
    if (name.empty())
        name = DecodedParameter(AHeader, "Content-Disposition", "filename");
    if (name.empty())
        name = DecodedParameter(AHeader, "Content-Type", "filename");
    return name;
}

// The "name" of the type, RFC 2231 form first.
std::string TypeFileName(TqmMailHeaderFieldList& AHeader) {
    std::string name = DecodedParameter(AHeader, "Content-Type", "name*");
    if (name.empty())
        name = DecodedParameter(AHeader, "Content-Type", "name");
    return name;
}

} // namespace

std::string PartFileName(TqmMailHeaderFieldList& AHeader) {
    const std::string name = DispositionFileName(AHeader);
    return name.empty() ? TypeFileName(AHeader) : name;
}

// Parses the stored header lines again, so the result is the name the sender gave, even if a
// handler or a caller has since changed the body's file name.
std::string PartFileName(const TqmMessageBody& ABody) {
    TStringList lines;
    lines.Assign(ABody.HeaderSource());
    TqmMailHeaderFieldList header(ABody.MailMessage().CharSet());
    header.Parse(0, lines);
    return PartFileName(header);
}

void TqmAttachmentBody::ParseBodyHeader(TqmMailHeaderFieldList& AHeader) {
    TqmMessageBody::ParseBodyHeader(AHeader);
    // Looks for a name in falling order of precision: disposition, description, the type's name,
    // and for an embedded message its subject. Each step runs only if the ones before found
    // nothing.
    std::string name = DispositionFileName(AHeader);
    if (name.empty()) {
        name = AHeader.DecodeField("Content-Description");
        // A dot four places from the end is taken as the start of an extension. "report.pdf" stays
        // as it is, "Monthly report" becomes "Monthly report.dat", and texts of up to three bytes
        // are left alone.
        if (name.size() > 3 && name[name.size() - 4] != '.')
            name = NormalizeFileName(name + ".dat");
    }
    if (name.empty()) {
        name = TypeFileName(AHeader);
        if (!name.empty())
            name = NormalizeFileName(name);
    }
    if (name.empty() && IsSameText(ContentType(), "message/rfc822") && AHeader.Source()) {
        // The embedded message starts on the first data line.
        TqmMailHeaderFieldList embedded;
        embedded.Parse(AHeader.HeaderEnd() + 1, *AHeader.Source());
        const int subject = embedded.GetFieldIndex("Subject");
        if (subject >= 0)
            name = NormalizeFileName(embedded.GetFieldValue(subject) + ".eml");
    }
    // Set directly, because SetFileName would go on to choose an encoding and report a change,
    // while here the header has settled both.
    FFileName = name;
    FContentID = WithoutAngleBrackets(FieldValue(AHeader, "Content-ID"));
}

std::unique_ptr<TStream> TqmAttachmentBody::GetSourceStream() {
    std::string fileName = FFileName;
    std::unique_ptr<TStream> data;
    bool handled = false;
    // The handler comes first and may supply the data or just another name. It works on a copy of
    // the name, which is then stored through the setter.
    MailMessage().DoLoadAttachment(this, fileName, data, handled);
    SetFileName(fileName);
    // A handled request returns what the handler left, even null; callers treat that as no data.
    if (handled)
        return data;
    // A stream left behind without the handled flag is dropped, and the file is read instead.
    data.reset();
    if (FCheckFileExists && !FileExists(FFileName))
        return nullptr;
    return std::make_unique<TFileStream>(FFileName, fmOpenRead);
}

// The handler decides where received data goes. If it provides no stream the result is null, and
// AddData then decodes nothing.
std::unique_ptr<TStream> TqmAttachmentBody::GetDestinationStream() {
    std::string fileName = FFileName;
    std::unique_ptr<TStream> data;
    bool handled = false;
    MailMessage().DoSaveAttachment(this, fileName, data, handled);
    SetFileName(fileName);
    return data;
}

void TqmAttachmentBody::DataAdded(TStream& AData) {
    TqmMessageBody::DataAdded(AData);
    // The first event may have read the stream, so it is rewound for the second.
    AData.SetPosition(0);
    MailMessage().DoAttachmentSaved(this, FFileName, &AData);
}

TqmMessageBody& TqmAttachmentBody::NewInstance(TqmMessageBodies& AOwner) const {
    return AOwner.Add<TqmAttachmentBody>();
}

// ---------------------------------------------------------------------------
// TqmImageBody

TqmImageBody::TqmImageBody(TqmMessageBodies& AOwner) : TqmAttachmentBody(AOwner) {}

void TqmImageBody::Clear() {
    TqmAttachmentBody::Clear();
    // The type stays empty so that SetFileName can derive it from the extension, and Base64
    // replaces the message's default because image data is binary.
    SetContentType("");
    FEncoding = cmBase64;
}

// Fills in what an image needs to be referred to from HTML: an id and a type. Values that are
// already set are kept, so a later change of name alters neither.
void TqmImageBody::SetFileName(const std::string& Value) {
    StoreFileName(Value);
    if (FileName().empty())
        return;
    // The time and a random number from 0 to 999 make it unlikely that two images with the same
    // file name share an id.
    if (ContentID().empty())
        SetContentID(ExtractFileName(FileName()) + "@" + FloatText(Now()) + "." +
                     std::to_string(RandomBelow(1000)));
    if (ContentType().empty()) {
        // Searching for separators as well keeps a dot in a folder name from passing as an
        // extension. "photo.png" gives "image/png"; in "C:\my.pics\photo" the last hit is the
        // backslash, so no extension is found.
        const size_t cut = FileName().find_last_of(".\\:");
        const bool dot = cut != std::string::npos && FileName()[cut] == '.';
        SetContentType("image/" + (dot ? FileName().substr(cut + 1) : std::string()));
    }
}

void TqmImageBody::ComposeDataFields(TqmMailHeaderFieldList& AHeader) {
    const std::string name = ExtractFileName(FileName());
    if (!ContentType().empty()) {
        AHeader.AddField("Content-Type", ContentType());
        AHeader.AddFileNameItem("Content-Type", "name", name);
    }
    AHeader.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
    // Unlike a plain attachment, an image gets no default disposition, so one shown inside HTML is
    // not declared an attachment.
    if (!ContentDisposition().empty()) {
        AHeader.AddField("Content-Disposition", ContentDisposition());
        AHeader.AddFileNameItem("Content-Disposition", "filename", name);
    }
    if (!ContentID().empty())
        AHeader.AddField("Content-ID", "<" + ContentID() + ">");
}

void TqmImageBody::ParseBodyHeader(TqmMailHeaderFieldList& AHeader) {
    TqmAttachmentBody::ParseBodyHeader(AHeader);
    // Takes the name from the type alone, in place of what the base class found. StoreFileName is
    // used so that no id or type is made up for a received image.
    StoreFileName(TypeFileName(AHeader));
    SetContentType(MainValue(AHeader, "Content-Type"));
    SetContentID(WithoutAngleBrackets(FieldValue(AHeader, "Content-ID")));
}

TqmMessageBody& TqmImageBody::NewInstance(TqmMessageBodies& AOwner) const {
    return AOwner.Add<TqmImageBody>();
}

// ---------------------------------------------------------------------------
// TqmMultipartBody

TqmMultipartBody::TqmMultipartBody(TqmMessageBodies& AOwner)
    : TqmMessageBody(AOwner), FNested(std::make_unique<TqmMailMessage>()) {
    // If this body sits inside another multipart, MailMessage() is already the outermost message,
    // so the inner messages of all levels are linked straight to it.
    TqmMailMessage& top = MailMessage();
    FNested->FEnclosing = &top;
    // Makes nested parts see the outer message as theirs, with its settings and change
    // notifications.
    FNested->Bodies().SetMailMessage(top);
    // Events raised on the inner message itself are passed on as well. The handlers hold a
    // reference to the outer message, which must therefore outlive this body.
    FNested->OnSaveAttachment = [&top](TqmMailMessage*, TqmAttachmentBody* ABody,
                                       std::string& AFileName, std::unique_ptr<TStream>& AData,
                                       bool& Handled) {
        top.DoSaveAttachment(ABody, AFileName, AData, Handled);
    };
    FNested->OnLoadAttachment = [&top](TqmMailMessage*, TqmAttachmentBody* ABody,
                                       std::string& AFileName, std::unique_ptr<TStream>& AData,
                                       bool& Handled) {
        top.DoLoadAttachment(ABody, AFileName, AData, Handled);
    };
    FNested->OnAttachmentSaved = [&top](TqmMailMessage*, TqmAttachmentBody* ABody,
                                        const std::string& AFileName, TStream* AData) {
        top.DoAttachmentSaved(ABody, AFileName, AData);
    };
    FNested->OnDataAdded = [&top](TqmMailMessage*, TqmMessageBody* ABody, TStream* AData) {
        top.DoDataAdded(ABody, AData);
    };
}

TqmMultipartBody::~TqmMultipartBody() = default;

TqmMessageBodies& TqmMultipartBody::Bodies() const {
    return FNested->Bodies();
}

void TqmMultipartBody::SetBodies(const TqmMessageBodies& Value) {
    FNested->Bodies().Assign(Value);
}

const std::string& TqmMultipartBody::Boundary() const {
    return FNested->Boundary();
}

void TqmMultipartBody::SetBoundary(const std::string& Value) {
    if (FNested->Boundary() == Value)
        return;
    FNested->SetBoundary(Value);
    ChangedMessage();
}

void TqmMultipartBody::SetContentSubType(const std::string& Value) {
    if (FContentSubType == Value)
        return;
    FContentSubType = Value;
    ChangedMessage();
}

// The type is kept in the inner message and in the base field, and both must agree. The inner one
// is set first because the base setter returns early when its own value is unchanged.
void TqmMultipartBody::SetContentType(const std::string& Value) {
    FNested->SetContentType(Value);
    TqmMessageBody::SetContentType(Value);
}

void TqmMultipartBody::Clear() {
    TqmMessageBody::Clear();
    FNested->Bodies().Clear();
    SetContentType("multipart/mixed");
    FContentSubType.clear();
    // A multipart is only a container; its parts carry encodings of their own. This undoes the
    // message default that the base Clear has set.
    FEncoding = cmNone;
    SetBoundary("");
}

void TqmMultipartBody::Assign(const TPersistent& Source) {
    const auto* body = dynamic_cast<const TqmMultipartBody*>(&Source);
    if (!body) {
        TqmMessageBody::Assign(Source);
        return;
    }
    TqmMessageUpdate update(MailMessage());
    Bodies().Assign(body->Bodies());
    SetBoundary(body->Boundary());
    SetContentSubType(body->ContentSubType());
    // The call to SetContentType inside is virtual, so the inner message receives the copied type
    // too.
    AssignBase(*body);
}

// Mirrors WriteData: subtype, nested parts, base values. The parts are read by the same list code,
// so multiparts can nest to further levels.
void TqmMultipartBody::ReadData(TReader& AReader) {
    SetContentSubType(AReader.ReadString());
    Bodies().ReadItems(AReader);
    ReadBaseData(AReader);
}

void TqmMultipartBody::WriteData(TWriter& AWriter) const {
    AWriter.WriteString(FContentSubType);
    Bodies().WriteItems(AWriter);
    WriteBaseData(AWriter);
}

void TqmMultipartBody::ComposeBodyHeader(TqmMailHeaderFieldList& AHeader) {
    if (!ContentType().empty()) {
        AHeader.AddField("Content-Type", ContentType());
        if (!FContentSubType.empty())
            AHeader.AddQuotedFieldItem("Content-Type", "type", FContentSubType);
        // The reader needs the boundary to find the parts, so it is tied to the type and left out
        // together with it.
        AHeader.AddQuotedFieldItem("Content-Type", "boundary", Boundary());
    }
    AHeader.AddFields(ExtraFields());
    AHeader.AddEndOfHeader();
}

void TqmMultipartBody::ParseBodyHeader(TqmMailHeaderFieldList& AHeader) {
    TqmMessageBody::ParseBodyHeader(AHeader);
    FNested->SetContentType(ContentType());
    FNested->SetBoundary(ParameterValue(AHeader, "Content-Type", "boundary"));
    FContentSubType = ParameterValue(AHeader, "Content-Type", "type");
    // Comes after the base class, which may have put the message's default encoding here.
    FEncoding = cmNone;
}

// Composes the nested parts into lines and offers them as this part's data, so GetEncodedData
// treats a multipart like other bodies.
std::unique_ptr<TStream> TqmMultipartBody::GetSourceStream() {
    TStringList lines;
    FNested->ComposeNestedBodies(lines);
    auto stream = std::make_unique<TMemoryStream>();
    lines.SaveToStream(*stream);
    stream->SetPosition(0);
    return stream;
}

std::unique_ptr<TStream> TqmMultipartBody::GetDestinationStream() {
    return std::make_unique<TMemoryStream>();
}

// Splits the received data into nested parts instead of storing it. The base method is not called,
// so the event reports the inner parts and not the container.
void TqmMultipartBody::DataAdded(TStream& AData) {
    TStringList lines;
    AData.SetPosition(0);
    AddTextStream(lines, AData);
    FNested->ParseBodyRange(lines, 0, lines.Count());
    FNested->ShiftSourceIndexes(EncodedStart());
    FEncodedLines = lines.Count();
}

TqmMessageBody& TqmMultipartBody::NewInstance(TqmMessageBodies& AOwner) const {
    return AOwner.Add<TqmMultipartBody>();
}

// ---------------------------------------------------------------------------
// TqmMessageBodies

TqmMessageBodies::TqmMessageBodies(TqmMailMessage& AMailMessage) : FMailMessage(&AMailMessage) {}

TqmMessageBodies::~TqmMessageBodies() = default;

TqmMessageBody& TqmMessageBodies::Items(int Index) const {
    if (Index < 0 || Index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
    return *FItems[size_t(Index)];
}

// Takes ownership and returns a reference that stays valid until the body is deleted or the list
// cleared. RegisterFields and Clear are virtual and run here, since a call from the base
// constructor would not reach the derived versions.
TqmMessageBody& TqmMessageBodies::Append(std::unique_ptr<TqmMessageBody> ABody) {
    TqmMessageBody& body = *ABody;
    body.RegisterFields();
    FItems.push_back(std::move(ABody));
    MailMessage().Changed();
    body.Clear();
    return body;
}

TqmTextBody& TqmMessageBodies::AddText(const std::string& AText) {
    TqmTextBody& body = Add<TqmTextBody>();
    // Setting the text runs the change handler, which chooses an encoding for it.
    body.Strings().SetText(AText);
    return body;
}

TqmTextBody& TqmMessageBodies::AddHtml(const std::string& AText) {
    TqmTextBody& body = AddText(AText);
    body.SetContentType("text/html");
    return body;
}

TqmAttachmentBody& TqmMessageBodies::AddAttachment(const std::string& AFileName) {
    TqmAttachmentBody& body = Add<TqmAttachmentBody>();
    // May already open the file to choose an encoding; a file that does not exist yet is accepted
    // at this point.
    body.SetFileName(AFileName);
    return body;
}

TqmImageBody& TqmMessageBodies::AddImage(const std::string& AFileName) {
    TqmImageBody& body = Add<TqmImageBody>();
    body.SetFileName(AFileName);
    return body;
}

TqmMultipartBody& TqmMessageBodies::AddMultipart() {
    return Add<TqmMultipartBody>();
}

void TqmMessageBodies::Delete(int Index) {
    // Called for its range check, so a wrong index throws before anything is erased.
    Items(Index);
    FItems.erase(FItems.begin() + Index);
    MailMessage().Changed();
}

void TqmMessageBodies::Move(int CurIndex, int NewIndex) {
    if (CurIndex == NewIndex)
        return;
    // Both indexes are checked before the list is touched, so a failed call leaves it unchanged.
    Items(CurIndex);
    Items(NewIndex);
    auto body = std::move(FItems[size_t(CurIndex)]);
    FItems.erase(FItems.begin() + CurIndex);
    // NewIndex is the final position, counted after the removal: moving 0 to 2 in A, B, C leaves
    // B, C and then gives B, C, A.
    FItems.insert(FItems.begin() + NewIndex, std::move(body));
    MailMessage().Changed();
}

void TqmMessageBodies::Clear() {
    FItems.clear();
    MailMessage().Changed();
}

// Compares addresses, not contents, and does not look into nested multiparts; -1 means not in this
// list.
int TqmMessageBodies::IndexOf(const TqmMessageBody* ABody) const {
    for (int i = 0; i < Count(); ++i)
        if (FItems[size_t(i)].get() == ABody)
            return i;
    return -1;
}

void TqmMessageBodies::Assign(const TPersistent& Source) {
    const auto* bodies = dynamic_cast<const TqmMessageBodies*>(&Source);
    if (!bodies) {
        TPersistent::Assign(Source);
        return;
    }
    // Without this test, Clear would destroy the bodies that are about to be copied.
    if (bodies == this)
        return;
    TqmMessageUpdate update(MailMessage());
    Clear();
    for (int i = 0; i < bodies->Count(); ++i)
        bodies->Items(i).NewInstance(*this).Assign(bodies->Items(i));
}

// Stores a class name before the data of each body; ReadItems needs it to pick the type that can
// read what follows.
void TqmMessageBodies::WriteItems(TWriter& AWriter) const {
    AWriter.WriteListBegin();
    for (int i = 0; i < Count(); ++i) {
        AWriter.WriteIdent(Items(i).ClassName());
        Items(i).WriteData(AWriter);
    }
    AWriter.WriteListEnd();
}

void TqmMessageBodies::ReadItems(TReader& AReader) {
    TqmMessageUpdate update(MailMessage());
    Clear();
    AReader.ReadListBegin();
    while (!AReader.EndOfList()) {
        const std::string name = AReader.ReadIdent();
        const TqmMessageBodyClass* bodyClass = FindBodyClass(name);
        // The data of an unknown class has no stored length to skip by, so reading stops. Bodies
        // read before it remain in the list.
        if (!bodyClass)
            throw EClassNotFound("Class " + name + " not found");
        Add(*bodyClass).ReadData(AReader);
    }
    AReader.ReadListEnd();
}

void TqmMessageBodies::RegisterBodyClass(const std::string& AClassName,
                                         TqmMessageBodyClass ABodyClass) {
    // Registering a name again replaces the earlier entry, so a program can substitute its own
    // body class.
    BodyClasses()[AClassName] = std::move(ABodyClass);
}

const TqmMessageBodyClass* TqmMessageBodies::FindBodyClass(const std::string& AClassName) {
    (void)bodyClassesRegistered;
    const auto found = BodyClasses().find(AClassName);
    // The pointer stays valid when more classes are registered, because a std::map does not move
    // its entries.
    return found == BodyClasses().end() ? nullptr : &found->second;
}

} // namespace qm
