#pragma once
// The transfer encoder: base64, quoted-printable, uuencode and plain copy
// between streams, with string and byte-array conveniences and the choice of
// an encoding for data whose encoding is left open.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/text/qmUtils.h"

#include <cstdint>
#include <string>

namespace qm {

// A transfer encoding: none (7bit), quoted-printable, base64, uuencode, 8bit.
enum TqmEncodeMethod { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

// What base64 decoding does at a character outside its alphabet.
enum TqmEncodeErrorProcessing { epStop, epContinue };

// ErrorCode -1: "Unsupported format.", -2: "Wrong symbols in source stream.".
class EqmEncoderError : public EqmError {
public:
    using EqmError::EqmError;
};

// The transfer encoder: encodes and decodes streams, strings and bytes in EncodeMethod; bad input
// raises EqmEncoderError as ErrorProcessing says.
class TqmEncoder : public TComponent {
public:
    // An encoder under owner, which does not free it.
    explicit TqmEncoder(TComponent* owner = nullptr);
    ~TqmEncoder() override;

    TqmEncodeMethod EncodeMethod() const { return FEncodeMethod; }
    void SetEncodeMethod(TqmEncodeMethod value) { SetProperty(FEncodeMethod, value); }
    // Requested length of encoded lines; see GetEffectiveCharsPerLine.
    int CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(int value) { SetProperty(FCharsPerLine, value); }
    // Encode without line breaks (quoted-printable: without soft line breaks).
    // uuencode's one line names at most 63 bytes: longer data is cut into lines
    // of 63 bytes.
    bool SuppressCrlf() const { return FSuppressCrlf; }
    void SetSuppressCrlf(bool value) { SetProperty(FSuppressCrlf, value); }
    // Bytes read per step when decoding base64 (below 1: the default 8192).
    int BatchSize() const { return FBatchSize; }
    void SetBatchSize(int value) { SetProperty(FBatchSize, value); }
    // Whether ESC counts as text when an encoding is chosen.
    bool AllowESC() const { return FAllowESC; }
    void SetAllowESC(bool value) { SetProperty(FAllowESC, value); }
    // Character set of the strings given to and returned by the string operations.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& value) { SetProperty(FCharSet, value); }
    TqmEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
    void SetErrorProcessing(TqmEncodeErrorProcessing value) {
        SetProperty(FErrorProcessing, value);
    }
    // Whether base64 and the quoted-printable decoder may use the processor's vector
    // code (AVX2) where it has it; false keeps to the scalar code. The output is
    // the same either way.
    bool VectorCode() const { return FVectorCode; }
    void SetVectorCode(bool value) { SetProperty(FVectorCode, value); }
    // True when this processor runs the vector code (checked once per process).
    static bool VectorCodeAvailable();

    // Bytes of the source processed, total bytes of the source.
    TqmProgressEvent OnProgress;

    // Encode or decode the source from its position to its end, appending to the
    // destination at its position. Nothing happens (not even progress) when the
    // source has no bytes left.
    void Encode(TStream& source, TStream& destination);
    // The reverse of Encode; raises EqmEncoderError for input EncodeMethod cannot read.
    void Decode(TStream& source, TStream& destination);

    // text encoded, in CharSet.
    std::string EncodeString(const std::string& text);
    // text decoded, in CharSet.
    std::string DecodeString(const std::string& text);
    // The rest of source, encoded.
    std::string EncodeToString(TStream& source);
    // text decoded, appended to destination.
    void DecodeToStream(const std::string& text, TStream& destination);
    // count is cut to the bytes after index.
    std::string EncodeBytes(const TqmByteArray& bytes, int index, int count);
    // All of bytes, encoded.
    std::string EncodeBytes(const TqmByteArray& bytes);
    // text decoded to bytes.
    TqmByteArray DecodeBytes(const std::string& text);

    // cmNone, cmQuotedPrintable or cmBase64 for the rest of stream; the stream's
    // position is restored.
    TqmEncodeMethod GetPreferredEncoding(TStream& stream);
    // The line length the current method uses.
    int GetEffectiveCharsPerLine() const;

    // One-shot helpers on a temporary encoder with default settings.
    static std::string QuickEncodeBytes(const TqmByteArray& bytes, TqmEncodeMethod method);
    // The same without line breaks.
    static std::string QuickEncodeBytesInline(const TqmByteArray& bytes, TqmEncodeMethod method);
    // text encoded in method.
    static std::string QuickEncodeString(const std::string& text, TqmEncodeMethod method);
    // text decoded from method.
    static std::string QuickDecodeString(const std::string& text, TqmEncodeMethod method);
    // text decoded from method to bytes.
    static TqmByteArray QuickDecodeBytes(const std::string& text, TqmEncodeMethod method);

protected:
    // Raises OnProgress.
    virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);

private:
    void DoFinalProgress(int64_t total, int64_t done);
    bool UsesVectorCode() const;
    void Copy(TStream& source, TStream& destination);
    void EncodeBase64(TStream& source, TStream& destination);
    void DecodeBase64(TStream& source, TStream& destination);
    void EncodeQuotedPrintable(TStream& source, TStream& destination);
    void DecodeQuotedPrintable(TStream& source, TStream& destination);
    void EncodeUUE(TStream& source, TStream& destination);
    void DecodeUUE(TStream& source, TStream& destination);

    TqmEncodeMethod FEncodeMethod = cmBase64;
    int FCharsPerLine = 76;
    bool FSuppressCrlf = false;
    int FBatchSize = 8192;
    bool FAllowESC = false;
    std::string FCharSet;
    TqmEncodeErrorProcessing FErrorProcessing = epStop;
    bool FStopped = false; // set by base64 decoding under epContinue
    bool FVectorCode = true;
};

} // namespace qm
