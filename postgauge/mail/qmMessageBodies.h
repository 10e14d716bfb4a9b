#pragma once
// The bodies of a mail message: an ordered tree of text, attachment, inline
// image and nested multipart bodies, the choice of a body's class for a part,
// the automatic choice of its transfer encoding and its stored form.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmFiler.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/text/qmEncoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class TqmMailMessage;
class TqmMailHeaderFieldList;
class TqmMessageBodies;

// One body of a message: its header fields, its data and how the data is encoded. The concrete
// classes are TqmTextBody, TqmAttachmentBody, TqmImageBody and TqmMultipartBody.
class TqmMessageBody : public TPersistent {
public:
    // A body of the collection AOwner, which owns it; Add and the AddX operations make them.
    explicit TqmMessageBody(TqmMessageBodies& AOwner);
    ~TqmMessageBody() override;
    TqmMessageBody(const TqmMessageBody&) = delete;
    TqmMessageBody& operator=(const TqmMessageBody&) = delete;

    // The collection the body belongs to.
    TqmMessageBodies& Owner() const { return FOwner; }
    // The top-level message, also for bodies inside nested multipart bodies.
    TqmMailMessage& MailMessage() const;

    const std::string& ContentType() const { return FContentType; }
    virtual void SetContentType(const std::string& Value);
    // Reading gives GetEncoding; writing sets the body's own encoding.
    TqmEncodeMethod Encoding() const { return GetEncoding(); }
    void SetEncoding(TqmEncodeMethod Value);
    const std::string& ContentDisposition() const { return FContentDisposition; }
    void SetContentDisposition(const std::string& Value);
    // Header fields of the part beyond the known ones, as "Name: value" lines.
    TStrings& ExtraFields() { return FExtraFields; }
    const TStrings& ExtraFields() const { return FExtraFields; }
    void SetExtraFields(const TStrings& Value) { FExtraFields.Assign(Value); }
    // The field names the body writes itself (type, encoding, disposition...).
    const TStrings& KnownFields() const { return FKnownFields; }
    // The header lines of the part as last parsed.
    TStrings& HeaderSource() { return FHeaderSource; }
    const TStrings& HeaderSource() const { return FHeaderSource; }

    // Where the body stood in the last parsed source (indexes into the
    // top-level message source, 0-based).
    int EncodedSize() const { return FEncodedSize; }
    // The number of encoded lines in the last parsed source.
    int EncodedLines() const { return FEncodedLines; }
    // The index of the first encoded line.
    int EncodedStart() const { return FEncodedStart; }
    // The index of the part's first header line.
    int HeaderStart() const { return FHeaderStart; }
    void SetEncodedStart(int Value) { FEncodedStart = Value; }
    void SetHeaderStart(int Value) { FHeaderStart = Value; }

    // The encoder the body encodes and decodes its data with.
    TqmEncoder& Encoder() { return FEncoder; }

    void Assign(const TPersistent& Source) override;

    // Stored form.
    virtual void ReadData(TReader& AReader);
    // Writes the stored form ReadData reads.
    virtual void WriteData(TWriter& AWriter) const;

    // False for a body without data of its own (a multipart).
    virtual bool HasEncodedData() const { return true; }
    // The transfer encoding: the single-part message's Encoding when set, else the body's own.
    virtual TqmEncodeMethod GetEncoding() const;
    // Composition: adds the body's header fields to AHeader.
    virtual void ComposeBodyHeader(TqmMailHeaderFieldList& AHeader);
    // Parsing: takes the body's values from the part's header fields.
    virtual void ParseBodyHeader(TqmMailHeaderFieldList& AHeader);
    // The raw data to encode; null when there is none.
    virtual std::unique_ptr<TStream> GetSourceStream() = 0;
    // Where the decoded data goes; null to skip decoding.
    virtual std::unique_ptr<TStream> GetDestinationStream() = 0;
    // Parsing: drops the line break that belongs to the delimiter after the data.
    virtual void BeforeDataAdded(TStream& AData);
    // Parsing: the decoded data arrived; raises OnDataAdded.
    virtual void DataAdded(TStream& AData);
    // Decodes ASource into ADestination as ErrorProcessing says: meStop raises the encoder's error,
    // the others keep what decodes.
    virtual void DecodeData(TStream& ASource, TStream& ADestination);
    // Encodes ASource into ADestination with the transfer encoding and the message's line length.
    virtual void EncodeData(TStream& ASource, TStream& ADestination);
    // Picks the transfer encoding from the data while it is still open.
    virtual void ChooseEncoding();
    // Composition: the data was opened and is about to be encoded.
    virtual void SourceOpened(TStream&) {}
    // Clears the body's values; the encoding returns to the message's.
    virtual void Clear();

    // Parsing: hands the part's encoded data (rewound) to the body.
    void AddData(TStream& AData, int ALineCount);
    // Composition: the encoded data in a new memory stream.
    std::unique_ptr<TMemoryStream> GetEncodedData();

    // A new, cleared body of the same class in AOwner (the virtual constructor).
    virtual TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const = 0;

protected:
    // Fills KnownFields.
    virtual void RegisterFields();
    // Tells the message that the body changed.
    void ChangedMessage();
    // Reads the values every body has, for ReadData.
    void ReadBaseData(TReader& AReader);
    // Writes the values every body has, for WriteData.
    void WriteBaseData(TWriter& AWriter) const;
    // Copies the values every body has, for Assign.
    void AssignBase(const TqmMessageBody& ASource);
    friend class TqmMessageBodies;
    friend class TqmMailMessage;

    TqmEncodeMethod FEncoding = cmNone;
    TStringList FKnownFields;
    int FEncodedSize = 0;
    int FEncodedLines = 0;
    int FEncodedStart = 0;
    int FHeaderStart = 0;
    // Parsing: no delimiter follows the data, so its last line break is data.
    bool FFinalBreakIsData = false;

private:
    TqmMessageBodies& FOwner;
    std::string FContentType;
    TqmEncoder FEncoder;
    std::string FContentDisposition;
    TStringList FExtraFields;
    TStringList FHeaderSource;
};

// A text part (text/plain, text/html...), held as lines of UTF-8 text.
class TqmTextBody : public TqmMessageBody {
public:
    // An empty text body in AOwner.
    explicit TqmTextBody(TqmMessageBodies& AOwner);

    // The text, one line per item.
    TStrings& Strings() { return FStrings; }
    const TStrings& Strings() const { return FStrings; }
    void SetStrings(const TStrings& Value) { FStrings.Assign(Value); }
    // The body's own character set when the message is multipart, otherwise the message's.
    std::string CharSet() const;
    void SetCharSet(const std::string& Value);
    // The character set the text is written in: CharSet (else the message's),
    // or UTF-8 when that cannot carry every character of the text.
    std::string ComposedCharSet() const;

    void Assign(const TPersistent& Source) override;
    void ReadData(TReader& AReader) override;
    void WriteData(TWriter& AWriter) const override;
    void ComposeBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    void ParseBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    std::unique_ptr<TStream> GetSourceStream() override;
    std::unique_ptr<TStream> GetDestinationStream() override;
    void DataAdded(TStream& AData) override;
    void Clear() override;
    TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const override;

private:
    std::string FCharSet;
    TStringList FStrings;
};

// An attachment: a file, or data handed through the message's OnLoadAttachment and OnSaveAttachment
// events.
class TqmAttachmentBody : public TqmMessageBody {
public:
    // An empty attachment in AOwner.
    explicit TqmAttachmentBody(TqmMessageBodies& AOwner);

    const std::string& FileName() const { return FFileName; }
    virtual void SetFileName(const std::string& Value);
    // Without angle brackets.
    const std::string& ContentID() const { return FContentID; }
    void SetContentID(const std::string& Value);
    // True only while ChooseEncoding runs: a missing file then yields no source.
    bool CheckFileExists() const { return FCheckFileExists; }

    void Assign(const TPersistent& Source) override;
    void ReadData(TReader& AReader) override;
    void WriteData(TWriter& AWriter) const override;
    TqmEncodeMethod GetEncoding() const override;
    void ComposeBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    // The fields that describe the data (type, encoding, disposition, names,
    // content id); also the fields of a message whose only body this is.
    virtual void ComposeDataFields(TqmMailHeaderFieldList& AHeader);
    void ParseBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    std::unique_ptr<TStream> GetSourceStream() override;
    std::unique_ptr<TStream> GetDestinationStream() override;
    void DataAdded(TStream& AData) override;
    void ChooseEncoding() override;
    void SourceOpened(TStream& ASource) override;
    void Clear() override;
    TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const override;

protected:
    void RegisterFields() override;
    // Sets FileName and chooses the encoding again; the part of SetFileName an override builds on.
    void StoreFileName(const std::string& Value);

private:
    std::string FContentID;
    std::string FFileName;
    bool FCheckFileExists = false;
    // The last data composed would change if sent as lines of text.
    bool FNeedsBase64 = false;
};

// An inline image, referred to from an HTML part by its ContentID.
class TqmImageBody : public TqmAttachmentBody {
public:
    // An empty image body in AOwner.
    explicit TqmImageBody(TqmMessageBodies& AOwner);

    void SetFileName(const std::string& Value) override;
    void ComposeDataFields(TqmMailHeaderFieldList& AHeader) override;
    void ParseBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    void Clear() override;
    TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const override;
};

// A nested multipart: its bodies, laid out and split by a nested message.
class TqmMultipartBody : public TqmMessageBody {
public:
    // An empty multipart body in AOwner.
    explicit TqmMultipartBody(TqmMessageBodies& AOwner);
    ~TqmMultipartBody() override;

    TqmMessageBodies& Bodies() const;
    void SetBodies(const TqmMessageBodies& Value);
    const std::string& Boundary() const;
    void SetBoundary(const std::string& Value);
    const std::string& ContentSubType() const { return FContentSubType; }
    void SetContentSubType(const std::string& Value);
    // The nested message that lays out and splits this part.
    TqmMailMessage& NestedMessage() const { return *FNested; }

    void SetContentType(const std::string& Value) override;
    void Assign(const TPersistent& Source) override;
    void ReadData(TReader& AReader) override;
    void WriteData(TWriter& AWriter) const override;
    bool HasEncodedData() const override { return false; }
    void ComposeBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    void ParseBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    std::unique_ptr<TStream> GetSourceStream() override;
    std::unique_ptr<TStream> GetDestinationStream() override;
    void DataAdded(TStream& AData) override;
    void Clear() override;
    TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const override;

private:
    std::unique_ptr<TqmMailMessage> FNested;
    std::string FContentSubType;
};

// The file name a part's header gives (RFC 2231, RFC 2047 or raw, from the
// disposition's filename or the type's name); empty when it names none.
std::string PartFileName(TqmMailHeaderFieldList& AHeader);
// The same for a parsed body, from its HeaderSource.
std::string PartFileName(const TqmMessageBody& ABody);

// Makes a new body of one class in a collection (the "class" of a body).
using TqmMessageBodyClass = std::function<TqmMessageBody&(TqmMessageBodies&)>;

// The ordered list of a message's bodies; it owns them.
class TqmMessageBodies : public TPersistent {
public:
    // The bodies of AMailMessage.
    explicit TqmMessageBodies(TqmMailMessage& AMailMessage);
    ~TqmMessageBodies() override;
    TqmMessageBodies(const TqmMessageBodies&) = delete;
    TqmMessageBodies& operator=(const TqmMessageBodies&) = delete;

    // The top-level message the bodies report to.
    TqmMailMessage& MailMessage() const { return *FMailMessage; }
    // A nested collection reports to the enclosing top-level message.
    void SetMailMessage(TqmMailMessage& AMailMessage) { FMailMessage = &AMailMessage; }

    // The number of bodies.
    int Count() const { return int(FItems.size()); }
    // The body at Index; raises EListError outside 0..Count()-1.
    TqmMessageBody& Items(int Index) const;
    // Items(Index).
    TqmMessageBody& operator[](int Index) const { return Items(Index); }

    // Appends a new, cleared body of class T.
    template <class T> T& Add() { return static_cast<T&>(Append(std::make_unique<T>(*this))); }
    // Appends a new body made by ABodyClass.
    TqmMessageBody& Add(const TqmMessageBodyClass& ABodyClass) { return ABodyClass(*this); }
    // Appends a text/plain body holding AText.
    TqmTextBody& AddText(const std::string& AText);
    // Appends a text/html body holding AText.
    TqmTextBody& AddHtml(const std::string& AText);
    // Appends an attachment of the file AFileName, read when the message is composed.
    TqmAttachmentBody& AddAttachment(const std::string& AFileName);
    // Appends an inline image of the file AFileName, with a new content id.
    TqmImageBody& AddImage(const std::string& AFileName);
    // Appends an empty nested multipart.
    TqmMultipartBody& AddMultipart();

    // Deletes the body at Index; raises EListError outside the list.
    void Delete(int Index);
    // Moves the body at CurIndex to NewIndex; raises EListError outside the list.
    void Move(int CurIndex, int NewIndex);
    // Deletes every body.
    void Clear();
    // The index of ABody; -1 when it is not in the list.
    int IndexOf(const TqmMessageBody* ABody) const;
    void Assign(const TPersistent& Source) override;

    // Stored form: the list of bodies, each its class name and its values.
    void ReadItems(TReader& AReader);
    // Writes the stored form ReadItems reads.
    void WriteItems(TWriter& AWriter) const;

    // Body classes known to the stored form, by class name.
    static void RegisterBodyClass(const std::string& AClassName, TqmMessageBodyClass ABodyClass);
    // The class registered as AClassName; null when none is.
    static const TqmMessageBodyClass* FindBodyClass(const std::string& AClassName);

private:
    friend class TqmMessageBody;
    TqmMessageBody& Append(std::unique_ptr<TqmMessageBody> ABody);

    TqmMailMessage* FMailMessage;
    std::vector<std::unique_ptr<TqmMessageBody>> FItems;
};

} // namespace qm
