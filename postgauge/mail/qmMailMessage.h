#pragma once
// The mail message component: header properties, address lists and a tree of
// bodies, composed into source lines (reading MessageSource) and filled from
// source lines (assigning MessageSource).

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmDateTime.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/mail/qmEmailAddress.h"
#include "postgauge/mail/qmMessageBodies.h"
#include "postgauge/mail/qmMessageSigner.h"
#include "postgauge/text/qmEncoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm {

class TqmHeaderFieldList;
class TqmMailHeaderFieldList;

// How a parsed message was laid out: not yet known, MIME, or uuencoded blocks in plain text.
enum TqmMessageFormat { mfNone, mfMIME, mfUUencode };
// The X-Priority of the message.
enum TqmMessagePriority { mpLow, mpNormal, mpHigh };
// What a decoding error does: the data that decodes is kept, the error is ignored, or it raises.
enum TqmMessageErrorProcessing { meExtractMaximumData, meIgnore, meStop };

// A handler may hand out a stream in AData; the message owns it from then on.
using TqmGetBodyStreamEvent =
    std::function<void(TqmMailMessage* Sender, TqmAttachmentBody* ABody, std::string& AFileName,
                       std::unique_ptr<TStream>& AData, bool& Handled)>;
// The data of a parsed attachment was written to AData (at its start) or the file AFileName.
using TqmAttachmentSavedEvent = std::function<void(TqmMailMessage* Sender, TqmAttachmentBody* ABody,
                                                   const std::string& AFileName, TStream* AData)>;
// The decoded data of a parsed body, AData at its start.
using TqmBodyDataAddedEvent =
    std::function<void(TqmMailMessage* Sender, TqmMessageBody* ABody, TStream* AData)>;
// Encoding a body goes on: ABytesProceed of ATotalBytes.
using TqmBodyEncodingProgress = std::function<void(TqmMailMessage* Sender, TqmMessageBody* ABody,
                                                   int64_t ABytesProceed, int64_t ATotalBytes)>;

// The mail message component: header properties, address lists and the tree of bodies, composed
// into MessageSource and parsed from it.
class TqmMailMessage : public TComponent {
public:
    explicit TqmMailMessage(TComponent* AOwner = nullptr);
    ~TqmMailMessage() override;

    // The bodies, in order. Every setter below calls Changed only when the value differs.
    TqmMessageBodies& Bodies() const { return *FBodies; }
    void SetBodies(const TqmMessageBodies& Value) { FBodies->Assign(Value); }
    const std::string& Subject() const { return FSubject; }
    void SetSubject(const std::string& Value) { SetProperty(FSubject, Value); }
    TqmEmailAddressItem& From() const { return *FFrom; }
    void SetFrom(const TqmEmailAddressItem& Value);
    TqmEmailAddressList& ToList() const { return *FToList; }
    void SetToList(const TqmEmailAddressList& Value);
    TqmEmailAddressList& CCList() const { return *FCCList; }
    void SetCCList(const TqmEmailAddressList& Value);
    TqmEmailAddressList& BCCList() const { return *FBCCList; }
    void SetBCCList(const TqmEmailAddressList& Value);
    TqmMessagePriority Priority() const { return FPriority; }
    void SetPriority(TqmMessagePriority Value) { SetProperty(FPriority, Value); }
    // Local time.
    TDateTime Date() const { return FDate; }
    void SetDate(TDateTime Value) { SetProperty(FDate, Value); }
    // The character set of the header and of the text parts, "iso-8859-1" by
    // default (Clear sets it again; Reset and BuildMessage keep it). Text is
    // held as UTF-8, and a character outside the set is never replaced or
    // dropped: a header field holding one goes as UTF-8 encoded words
    // ("=?utf-8?...?="), a text part holding one goes in UTF-8 under
    // "charset=utf-8"; the rest keep this set. "iso-2022-jp" also sets
    // Encoding to 8bit and AllowESC.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& Value);
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(const std::string& Value) { SetProperty(FContentType, Value); }
    const std::string& ContentSubType() const { return FContentSubType; }
    void SetContentSubType(const std::string& Value) { SetProperty(FContentSubType, Value); }
    const std::string& ContentDisposition() const { return FContentDisposition; }
    void SetContentDisposition(const std::string& Value) {
        SetProperty(FContentDisposition, Value);
    }
    TqmMessageFormat MessageFormat() const { return FMessageFormat; }
    void SetMessageFormat(TqmMessageFormat Value) { SetProperty(FMessageFormat, Value); }
    TqmEncodeMethod Encoding() const { return FEncoding; }
    void SetEncoding(TqmEncodeMethod Value) { SetProperty(FEncoding, Value); }
    TqmEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
    void SetHeaderEncoding(TqmEncodeMethod Value) { SetProperty(FHeaderEncoding, Value); }
    const std::string& MimeOLE() const { return FMimeOLE; }
    void SetMimeOLE(const std::string& Value) { SetProperty(FMimeOLE, Value); }
    const std::string& Mailer() const { return FMailer; }
    void SetMailer(const std::string& Value) { SetProperty(FMailer, Value); }
    const std::string& ReplyTo() const { return FReplyTo; }
    void SetReplyTo(const std::string& Value) { SetProperty(FReplyTo, Value); }
    TStrings& References() { return FReferences; }
    void SetReferences(const TStrings& Value) { FReferences.Assign(Value); }
    TStrings& NewsGroups() { return FNewsGroups; }
    void SetNewsGroups(const TStrings& Value) { FNewsGroups.Assign(Value); }
    TStrings& ExtraFields() { return FExtraFields; }
    void SetExtraFields(const TStrings& Value) { FExtraFields.Assign(Value); }
    const std::string& ReadReceiptTo() const { return FReadReceiptTo; }
    void SetReadReceiptTo(const std::string& Value) { SetProperty(FReadReceiptTo, Value); }
    // With its angle brackets.
    const std::string& MessageID() const { return FMessageID; }
    void SetMessageID(const std::string& Value) { SetProperty(FMessageID, Value); }
    const std::string& InReplyTo() const { return FInReplyTo; }
    void SetInReplyTo(const std::string& Value) { SetProperty(FInReplyTo, Value); }
    const std::string& ListUnsubscribe() const { return FListUnsubscribe; }
    void SetListUnsubscribe(const std::string& Value) { SetProperty(FListUnsubscribe, Value); }
    int CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(int Value) { SetProperty(FCharsPerLine, Value); }
    bool AllowESC() const { return FAllowESC; }
    void SetAllowESC(bool Value) { SetProperty(FAllowESC, Value); }
    bool UseHeaderEncodingExtensions() const { return FUseHeaderEncodingExtensions; }
    void SetUseHeaderEncodingExtensions(bool Value) {
        SetProperty(FUseHeaderEncodingExtensions, Value);
    }
    TqmMessageErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
    void SetErrorProcessing(TqmMessageErrorProcessing Value) {
        SetProperty(FErrorProcessing, Value);
    }
    // The signer that signs composed and verifies parsed lines; not owned.
    TqmMessageSigner* Dkim() const { return FDkim; }
    void SetDkim(TqmMessageSigner* Value);

    // Generated on composition, taken from the header on parsing.
    const std::string& Boundary() const { return FBoundary; }
    void SetBoundary(const std::string& Value) { SetProperty(FBoundary, Value); }
    // The header lines of the last parsed source.
    const TStrings& HeaderSource() const { return FHeaderSource; }
    // The header field names the message writes itself.
    const TStrings& KnownFields() const { return FKnownFields; }
    // Line index after "Date" in the last composition.
    int LinesFieldPos() const { return FLinesFieldPos; }

    // Reading composes (cached until the next change); a caller may edit the
    // cached lines in place.
    TStrings& MessageSource();
    // Parses the lines into the model.
    void SetMessageSource(const TStrings& ASource);
    // Writes the source to AStream as it is composed, each line followed by
    // CRLF: the bytes MessageSource would hold, but an attachment's encoded
    // data goes out as it is made, so memory stays bounded by the buffers
    // whatever the attachments' sizes. Nothing is cached; a source composed
    // before is written as it stands. A signer, or Newsgroups (whose Lines
    // field counts the lines), make it compose in memory first. Raises as
    // MessageSource does, and EqmError when the boundary turns up in a body
    // after lines went out to a stream that cannot go back.
    void SaveToStream(TStream& AStream);
    // SaveToStream to the file AFileName, created anew; raises EFOpenError
    // when it cannot be created.
    void SaveToFile(const std::string& AFileName);
    // The readable text: the first HTML body, else the plain text bodies.
    const TStrings& MessageText();

    // Starts with Reset, which clears the bodies and every header property (From, ToList,
    // Subject...) but CharSet and the encodings: set those after it, not before.
    // Then builds the bodies: AText as plain text and AHtml as HTML (an
    // alternative when both are given), the AImages files embedded in the
    // HTML, whose references to their names become content ids, and the
    // AAttachments files attached; the files are read when the message is composed.
    void BuildMessage(const std::string& AText, const std::string& AHtml, const TStrings* AImages,
                      const TStrings* AAttachments);
    // The same with lists of file names.
    void BuildMessage(const std::string& AText, const std::string& AHtml,
                      const std::vector<std::string>& AImages,
                      const std::vector<std::string>& AAttachments);

    // Drops the composed source, so the next MessageSource composes again; nothing while loading or
    // in an update.
    void Changed() override;
    // Ends loading and drops the composed source.
    void Loaded() override;
    // Parsing starts; calls nest.
    void BeginParse() { ++FParseCount; }
    // Parsing ends.
    void EndParse() {
        if (FParseCount > 0)
            --FParseCount;
    }
    // A parse is under way.
    bool IsParse() const { return FParseCount > 0; }
    // HeaderEncoding, else Encoding.
    TqmEncodeMethod GetHeaderEncoding() const;

    // Clears the message but CharSet, Encoding and HeaderEncoding.
    virtual void Reset();
    // Adds to ABodies the body for a part of AContentType and ADisposition: multipart, inline
    // image, text or attachment.
    virtual TqmMessageBody& CreateBody(TqmMessageBodies& ABodies, const std::string& AContentType,
                                       const std::string& ADisposition);
    // Adds to ABodies the body of a single-part message, from the message's own type and
    // disposition.
    virtual TqmMessageBody& CreateSinglePartBody(const TStrings& ASource,
                                                 TqmMessageBodies& ABodies);
    // Adds to ABodies an attachment for a uuencoded block named AFileName.
    virtual TqmAttachmentBody& CreateUUEAttachmentBody(TqmMessageBodies& ABodies,
                                                       const std::string& AFileName);
    // Raises OnSaveAttachment.
    virtual void DoSaveAttachment(TqmAttachmentBody* ABody, std::string& AFileName,
                                  std::unique_ptr<TStream>& AData, bool& Handled);
    // Raises OnLoadAttachment.
    virtual void DoLoadAttachment(TqmAttachmentBody* ABody, std::string& AFileName,
                                  std::unique_ptr<TStream>& AData, bool& Handled);
    // Raises OnAttachmentSaved.
    virtual void DoAttachmentSaved(TqmAttachmentBody* ABody, const std::string& AFileName,
                                   TStream* AData);
    // Raises OnDataAdded.
    virtual void DoDataAdded(TqmMessageBody* ABody, TStream* AData);
    // Raises OnEncodingProgress.
    virtual void DoEncodingProgress(TqmMessageBody* ABody, int64_t ABytesProceed,
                                    int64_t ATotalBytes);
    // Takes MessageFormat, ContentType, ContentSubType, Boundary and CharSet from the parsed
    // header.
    virtual void ParseContentType(TqmMailHeaderFieldList& AHeader);
    // Writes Content-Type with its parameters (boundary, type, charset) to AHeader.
    virtual void ComposeContentType(TqmMailHeaderFieldList& AHeader);
    // The message has several bodies, a multipart type or a lone multipart body.
    virtual bool IsMultiPart() const;
    // Fills KnownFields.
    virtual void RegisterFields();
    // Clears every property and body; CharSet goes back to "iso-8859-1".
    virtual void Clear();

    // The steps of composing and parsing, starting with a new Boundary.
    void GenerateBoundary();
    // Appends the header lines to ASource.
    void ComposeHeader(TStrings& ASource);
    // Appends the bodies, encoded, to ASource.
    void ComposeBodies(TStrings& ASource);
    // Takes the header properties from ASource.
    void ParseHeader(const TStrings& ASource);
    // Takes the bodies from ASource.
    void ParseBodies(const TStrings& ASource);

    // The events are raised by the top-level message also for nested bodies.
    // Parsing an attachment: a handler hands out the stream its decoded data
    // goes to, and may change AFileName; without one the data is not decoded.
    TqmGetBodyStreamEvent OnSaveAttachment;
    // Composing an attachment: a handler that sets Handled hands out in AData the stream its data
    // comes from; otherwise the file AFileName (which the handler may change) is read.
    TqmGetBodyStreamEvent OnLoadAttachment;
    // Raised when a parsed attachment's data was written.
    TqmAttachmentSavedEvent OnAttachmentSaved;
    // Raised when a parsed body's data was decoded.
    TqmBodyDataAddedEvent OnDataAdded;
    // Raised as a body is encoded.
    TqmBodyEncodingProgress OnEncodingProgress;

protected:
    // Forgets Dkim when that component goes away.
    void Notification(TComponent* AComponent, TOperation AOperation) override;
    // The digits of a new boundary come from here.
    virtual std::string NewBoundary() const;

private:
    friend class TqmMultipartBody;

public:
    // Multiparts nested deeper are kept as opaque attachments: parsing stays
    // linear and no recursion can exhaust the stack.
    static constexpr int MaxNestingDepth = 100;

private:
    // The top-level message whose events and settings a nested one uses.
    TqmMailMessage* FEnclosing = nullptr;
    // How many multiparts enclose this one (0 for the top-level message).
    int FDepth = 0;

    // The message whose settings and events apply (this one unless nested).
    TqmMailMessage& Top() { return FEnclosing ? *FEnclosing : *this; }
    const TqmMailMessage& Top() const { return FEnclosing ? *FEnclosing : *this; }
    bool MultipartLayout() const;
    void ComposeSource(TStrings& ASource);
    void ComposeNestedBodies(TStrings& ASource);
    void ComposeBodyList(TStrings& ASource, std::unique_ptr<TStream> AFirstSource);
    void AddBodyLines(TqmMessageBody& ABody, TStrings& ASource,
                      std::unique_ptr<TStream> AOpenedSource);
    std::unique_ptr<TStream> OpenSource(TqmMessageBody& ABody);
    void ParseBodyRange(const TStrings& ASource, int AFirst, int ALast);
    bool SplitMultipart(const TStrings& ASource, int AFirst, int ALast);
    void ReadSinglePart(const TStrings& ASource, int AFirst, int ALast);
    void HandRange(TqmMessageBody* ABody, const TStrings& ASource, int AFirst, int ALast,
                   int ALineCount);
    void ShiftSourceIndexes(int AOffset);

    std::string FBoundary;
    std::unique_ptr<TqmMessageBodies> FBodies;
    std::string FSubject;
    std::unique_ptr<TqmEmailAddressItem> FFrom;
    std::unique_ptr<TqmEmailAddressList> FBCCList;
    std::unique_ptr<TqmEmailAddressList> FCCList;
    std::unique_ptr<TqmEmailAddressList> FToList;
    TqmMessagePriority FPriority = mpNormal;
    TDateTime FDate = 0;
    std::string FCharSet;
    std::string FContentType;
    std::string FContentSubType;
    std::string FContentDisposition;
    TqmMessageFormat FMessageFormat = mfNone;
    TqmEncodeMethod FEncoding = cmNone;
    TqmEncodeMethod FHeaderEncoding = cmNone;
    std::string FMimeOLE;
    std::string FMailer;
    std::string FReplyTo;
    TStringList FReferences;
    TStringList FNewsGroups;
    TStringList FExtraFields;
    std::string FReadReceiptTo;
    std::string FMessageID;
    std::string FInReplyTo;
    std::string FListUnsubscribe;
    int FCharsPerLine = 76;
    bool FAllowESC = false;
    bool FUseHeaderEncodingExtensions = false;
    TqmMessageErrorProcessing FErrorProcessing = meExtractMaximumData;
    TqmMessageSigner* FDkim = nullptr;

    int FParseCount = 0;
    int FParseFirst = 0; // first line of the range being parsed
    std::unique_ptr<TStrings> FSourceCache;
    int FLinesFieldPos = 0;
    TStringList FKnownFields;
    TStringList FHeaderSource;
    TStringList FMessageText;
    // The character sets of the encoded words of the parsed header, by field
    // name: saved again, each field keeps its own.
    std::vector<std::pair<std::string, std::string>> FFieldCharSets;
};

} // namespace qm
