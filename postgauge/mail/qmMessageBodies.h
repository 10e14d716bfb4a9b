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

class TqmMessageBody : public TPersistent {
public:
    explicit TqmMessageBody(TqmMessageBodies& AOwner);
    ~TqmMessageBody() override;
    TqmMessageBody(const TqmMessageBody&) = delete;
    TqmMessageBody& operator=(const TqmMessageBody&) = delete;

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
    TStrings& ExtraFields() { return FExtraFields; }
    const TStrings& ExtraFields() const { return FExtraFields; }
    void SetExtraFields(const TStrings& Value) { FExtraFields.Assign(Value); }
    const TStrings& KnownFields() const { return FKnownFields; }
    TStrings& HeaderSource() { return FHeaderSource; }
    const TStrings& HeaderSource() const { return FHeaderSource; }

    // Where the body stood in the last parsed source (indexes into the
    // top-level message source, 0-based).
    int EncodedSize() const { return FEncodedSize; }
    int EncodedLines() const { return FEncodedLines; }
    int EncodedStart() const { return FEncodedStart; }
    int HeaderStart() const { return FHeaderStart; }
    void SetEncodedStart(int Value) { FEncodedStart = Value; }
    void SetHeaderStart(int Value) { FHeaderStart = Value; }

    TqmEncoder& Encoder() { return FEncoder; }

    void Assign(const TPersistent& Source) override;

    // Stored form.
    virtual void ReadData(TReader& AReader);
    virtual void WriteData(TWriter& AWriter) const;

    virtual bool HasEncodedData() const { return true; }
    virtual TqmEncodeMethod GetEncoding() const;
    virtual void ComposeBodyHeader(TqmMailHeaderFieldList& AHeader);
    virtual void ParseBodyHeader(TqmMailHeaderFieldList& AHeader);
    // The raw data to encode; null when there is none.
    virtual std::unique_ptr<TStream> GetSourceStream() = 0;
    // Where the decoded data goes; null to skip decoding.
    virtual std::unique_ptr<TStream> GetDestinationStream() = 0;
    virtual void BeforeDataAdded(TStream& AData);
    virtual void DataAdded(TStream& AData);
    virtual void DecodeData(TStream& ASource, TStream& ADestination);
    virtual void EncodeData(TStream& ASource, TStream& ADestination);
    // Picks the transfer encoding from the data while it is still open.
    virtual void ChooseEncoding();
    // Composition: the data was opened and is about to be encoded.
    virtual void SourceOpened(TStream&) {}
    virtual void Clear();

    // Parsing: hands the part's encoded data (rewound) to the body.
    void AddData(TStream& AData, int ALineCount);
    // Composition: the encoded data in a new memory stream.
    std::unique_ptr<TMemoryStream> GetEncodedData();

    // A new, cleared body of the same class in AOwner (the virtual constructor).
    virtual TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const = 0;

protected:
    virtual void RegisterFields();
    void ChangedMessage();
    void ReadBaseData(TReader& AReader);
    void WriteBaseData(TWriter& AWriter) const;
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

class TqmTextBody : public TqmMessageBody {
public:
    explicit TqmTextBody(TqmMessageBodies& AOwner);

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

class TqmAttachmentBody : public TqmMessageBody {
public:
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
    void StoreFileName(const std::string& Value);

private:
    std::string FContentID;
    std::string FFileName;
    bool FCheckFileExists = false;
    // The last data composed would change if sent as lines of text.
    bool FNeedsBase64 = false;
};

class TqmImageBody : public TqmAttachmentBody {
public:
    explicit TqmImageBody(TqmMessageBodies& AOwner);

    void SetFileName(const std::string& Value) override;
    void ComposeDataFields(TqmMailHeaderFieldList& AHeader) override;
    void ParseBodyHeader(TqmMailHeaderFieldList& AHeader) override;
    void Clear() override;
    TqmMessageBody& NewInstance(TqmMessageBodies& AOwner) const override;
};

class TqmMultipartBody : public TqmMessageBody {
public:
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

class TqmMessageBodies : public TPersistent {
public:
    explicit TqmMessageBodies(TqmMailMessage& AMailMessage);
    ~TqmMessageBodies() override;
    TqmMessageBodies(const TqmMessageBodies&) = delete;
    TqmMessageBodies& operator=(const TqmMessageBodies&) = delete;

    TqmMailMessage& MailMessage() const { return *FMailMessage; }
    // A nested collection reports to the enclosing top-level message.
    void SetMailMessage(TqmMailMessage& AMailMessage) { FMailMessage = &AMailMessage; }

    int Count() const { return int(FItems.size()); }
    TqmMessageBody& Items(int Index) const;
    TqmMessageBody& operator[](int Index) const { return Items(Index); }

    // Appends a new, cleared body of class T.
    template <class T> T& Add() { return static_cast<T&>(Append(std::make_unique<T>(*this))); }
    TqmMessageBody& Add(const TqmMessageBodyClass& ABodyClass) { return ABodyClass(*this); }
    TqmTextBody& AddText(const std::string& AText);
    TqmTextBody& AddHtml(const std::string& AText);
    TqmAttachmentBody& AddAttachment(const std::string& AFileName);
    TqmImageBody& AddImage(const std::string& AFileName);
    TqmMultipartBody& AddMultipart();

    void Delete(int Index);
    void Move(int CurIndex, int NewIndex);
    void Clear();
    int IndexOf(const TqmMessageBody* ABody) const;
    void Assign(const TPersistent& Source) override;

    // Stored form: the list of bodies, each its class name and its values.
    void ReadItems(TReader& AReader);
    void WriteItems(TWriter& AWriter) const;

    // Body classes known to the stored form, by class name.
    static void RegisterBodyClass(const std::string& AClassName, TqmMessageBodyClass ABodyClass);
    static const TqmMessageBodyClass* FindBodyClass(const std::string& AClassName);

private:
    friend class TqmMessageBody;
    TqmMessageBody& Append(std::unique_ptr<TqmMessageBody> ABody);

    TqmMailMessage* FMailMessage;
    std::vector<std::unique_ptr<TqmMessageBody>> FItems;
};

} // namespace qm
