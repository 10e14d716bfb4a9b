#include "postgauge/mail/qmTcpCommandClient.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/security/qmTlsStream.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmTranslator.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace qm {

namespace {

constexpr const char* cCrlf = "\r\n";

// Calls AEach with each piece of ALine between CRLF, CR or LF. A line without
// a break is one piece (an empty line too); a break at its very end starts no
// further piece.
template <class TEach> void ForEachPhysicalLine(std::string_view ALine, TEach AEach) {
    size_t start = 0;
    for (;;) {
        const size_t lf = ALine.find('\n', start);
        const bool hasLf = lf != std::string_view::npos;
        const std::string_view segment = ALine.substr(start, (hasLf ? lf : ALine.size()) - start);
        for (size_t from = 0;;) {
            const size_t cr = segment.find('\r', from);
            if (cr == std::string_view::npos) {
                AEach(segment.substr(from));
                break;
            }
            AEach(segment.substr(from, cr - from));
            from = cr + 1;
            // CRLF, or a CR at the end of the line: no piece follows within.
            if (from == segment.size())
                break;
        }
        if (!hasLf || lf + 1 == ALine.size())
            return;
        start = lf + 1;
    }
}

// ALine and CRLF, with a "." in front when AStuffed.
std::string TerminatedLine(std::string_view ALine, bool AStuffed) {
    std::string text;
    text.reserve(ALine.size() + 3);
    if (AStuffed)
        text += '.';
    text += ALine;
    text += cCrlf;
    return text;
}

// A reply longer than this is timed as a transfer (a long UIDL listing).
constexpr int64_t cReplyTransferSize = 64 << 10;
// What a block may hold beyond its announced size: dot-stuffing and CRLFs
// for a size counted with bare LFs can double it.
constexpr int64_t cBlockSizeMargin = 64 << 10;

bool IsBlockEndList(const TqmResponseCodes& ACodes) {
    return !ACodes.empty() && ACodes[0] == 1 && (ACodes.size() == 1 || ACodes[1] == 0);
}

bool IsEmptyList(const TqmResponseCodes& ACodes) {
    return ACodes.empty() || ACodes[0] == 0;
}

// The position of the last CR or LF in AText; npos when there is none.
size_t LastLineBreak(std::string_view AText) {
    const void* lf = memrchr(AText.data(), '\n', AText.size());
    const size_t from = lf ? size_t(static_cast<const char*>(lf) - AText.data()) + 1 : 0;
    const void* cr = memrchr(AText.data() + from, '\r', AText.size() - from);
    if (cr)
        return size_t(static_cast<const char*>(cr) - AText.data());
    return lf ? from - 1 : std::string_view::npos;
}

// How the data of one read ended.
enum TDataEnd {
    deInLine,  // inside a line: the next read continues it
    deLineEnd, // after a line break
    deCR,      // after a CR, whose LF may open the next read
};

// Takes what one read delivers and adds it to the lines as it comes, so that
// a block of many MiB is never held a second time in one piece. Data in a
// character set is gathered and added at the end, and a line the read cut
// waits in AUnfinished for the next read, so that no character is cut.
class TResponseLines : public TStream {
public:
    using TCharSetOf = std::function<std::string(TStream&)>;

    // AAfterCR: the last read ended with a CR, so its line is complete and an
    // LF opening this read belongs to it.
    TResponseLines(TStrings& ALines, bool AAppendToLast, bool AAfterCR, TCharSetOf ACharSetOf,
                   std::string& AUnfinished)
        : FLines(ALines), FPartial(AAppendToLast && !AAfterCR), FSkipLF(AAfterCR),
          FCharSetOf(std::move(ACharSetOf)), FUnfinished(AUnfinished) {
        if (!FUnfinished.empty()) {
            // That line was not added: it starts this data.
            FData.WriteString(FUnfinished);
            FUnfinished.clear();
            FPartial = false;
        }
    }

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        if (AOffset != 0 || AOrigin == soBeginning)
            throw EStreamError("Stream seek not supported");
        return FWritten;
    }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        FWritten += ACount;
        std::string_view bytes(static_cast<const char*>(ABuffer), size_t(ACount));
        if (FSkipLF && !bytes.empty()) {
            FSkipLF = false;
            if (bytes.front() == '\n')
                bytes.remove_prefix(1);
        }
        if (bytes.empty())
            return ACount;
        FData.WriteString(bytes);
        if (CharSet().empty())
            AddData(true);
        return ACount;
    }
    TDataEnd Finish() {
        const std::string_view data(reinterpret_cast<const char*>(FData.Memory()),
                                    size_t(FData.Size()));
        if (!data.empty() && data.back() != '\r' && data.back() != '\n' && !CharSet().empty()) {
            const size_t lineBreak = LastLineBreak(data);
            const size_t whole = lineBreak == std::string_view::npos ? 0 : lineBreak + 1;
            FUnfinished.assign(data.substr(whole));
            FData.SetSize(int64_t(whole));
            if (whole > 0)
                AddData(false);
            return deInLine;
        }
        const bool endsWithCR = FData.Size() > 0 && FData.Memory()[FData.Size() - 1] == '\r';
        if (endsWithCR)
            FData.SetSize(FData.Size() - 1);
        if (FData.Size() > 0)
            AddData(false);
        if (!endsWithCR)
            return FPartial ? deInLine : deLineEnd;
        // The CR ends the open line, or else an empty one.
        if (!FPartial)
            FLines.Add(std::string());
        FPartial = false;
        return deCR;
    }

private:
    // Asked of the first data.
    const std::string& CharSet() {
        if (!FCharSet) {
            FData.SetPosition(0);
            FCharSet = FCharSetOf(FData);
            FData.Seek(0, soEnd);
        }
        return *FCharSet;
    }
    // AHoldCR: a CR at the end waits for the next piece, which may open
    // with its LF.
    void AddData(bool AHoldCR) {
        const bool hold = AHoldCR && FData.Memory()[FData.Size() - 1] == '\r';
        if (hold)
            FData.SetSize(FData.Size() - 1);
        if (FData.Size() > 0) {
            FData.SetPosition(0);
            TqmStringsUtils lines(FLines, *FCharSet);
            FPartial = lines.AddTextStream(FData, FPartial) != 0;
        }
        FData.Clear();
        if (hold)
            FData.WriteBuffer("\r", 1);
    }

    TStrings& FLines;
    bool FPartial;
    bool FSkipLF;
    TCharSetOf FCharSetOf;
    std::string& FUnfinished;
    std::optional<std::string> FCharSet;
    TMemoryStream FData;
    int64_t FWritten = 0;
};

// Takes a block's bytes as the reads deliver them and writes to a stream what
// its lines would be: the stuffed dot of a line that starts with two taken
// out, every break (CRLF, LF or a lone CR) written as CRLF, a NUL as a blank,
// and the end line "." with all after it left out. Output goes in blocks.
class TBlockToStream : public TStream {
public:
    // AAfterCR: the data so far ended with a CR, whose LF may open the next read.
    TBlockToStream(TStream& ATarget, bool AAfterCR)
        : FTarget(ATarget), FState(AAfterCR ? stAfterCR : stLineStart) {
        FOut.reserve(cOutputBlockSize + 2);
    }

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        if (AOffset != 0 || AOrigin == soBeginning)
            throw EStreamError("Stream seek not supported");
        return FTaken;
    }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        FTaken += ACount;
        Take(std::string_view(static_cast<const char*>(ABuffer), size_t(ACount)));
        return ACount;
    }

    // The line ALine of the block and its break: AEnd "\r\n", "\r" (its LF
    // may open the next read) or "" (the line goes on in the next read).
    void TakeLine(std::string_view ALine, std::string_view AEnd) {
        Take(ALine);
        Take(AEnd);
    }
    // The end line has come.
    bool Ended() const { return FState == stEnded; }
    // The end line's CR was the last byte taken: an LF opening the next read is its pair.
    bool EndedOnCR() const { return FEndedOnCR; }
    // Writes what waits in the output block.
    void Flush() {
        FTarget.WriteBuffer(FOut.data(), int64_t(FOut.size()));
        FOut.clear();
    }

private:
    static constexpr size_t cOutputBlockSize = 256 << 10;

    enum TState { stLineStart, stText, stDot, stAfterCR, stEnded };

    void Take(std::string_view AData) {
        if (FState == stEnded) {
            FEndedOnCR = FEndedOnCR && AData.empty();
            return;
        }
        while (!AData.empty()) {
            switch (FState) {
            case stAfterCR:
                FState = stLineStart;
                if (AData.front() == '\n')
                    AData.remove_prefix(1);
                break;
            case stLineStart:
                FState = AData.front() == '.' ? stDot : stText;
                if (FState == stDot)
                    AData.remove_prefix(1);
                break;
            case stDot:
                if (AData.front() == '\r' || AData.front() == '\n') {
                    FState = stEnded;
                    FEndedOnCR = AData.front() == '\r' && AData.size() == 1;
                    return;
                }
                // ".." stands for "."; a lone dot before other text stays.
                if (AData.front() == '.')
                    AData.remove_prefix(1);
                Emit(".");
                FState = stText;
                break;
            case stText:
                AData = TakeText(AData);
                break;
            case stEnded:
                return;
            }
        }
    }
    // Emits the text up to the next break and the break; returns the rest.
    std::string_view TakeText(std::string_view AData) {
        const void* lf = std::memchr(AData.data(), '\n', AData.size());
        size_t end = lf ? size_t(static_cast<const char*>(lf) - AData.data()) : AData.size();
        if (const void* cr = std::memchr(AData.data(), '\r', end))
            end = size_t(static_cast<const char*>(cr) - AData.data());
        Emit(AData.substr(0, end));
        if (end == AData.size())
            return {};
        Emit(cCrlf);
        FState = AData[end] == '\r' ? stAfterCR : stLineStart;
        return AData.substr(end + 1);
    }
    void Emit(std::string_view AText) {
        const size_t from = FOut.size();
        FOut.append(AText);
        for (size_t nul = FOut.find('\0', from); nul != std::string::npos;
             nul = FOut.find('\0', nul + 1))
            FOut[nul] = ' ';
        if (FOut.size() >= cOutputBlockSize)
            Flush();
    }

    TStream& FTarget;
    std::string FOut;
    TState FState;
    bool FEndedOnCR = false;
    int64_t FTaken = 0;
};

// Where a piece of a block's stream stands in its line: a line longer than
// the read buffer goes out in parts.
enum TLinePart { lpWhole, lpFirst, lpMiddle, lpLast };

// The stream is read in blocks of this size into one buffer: the reads cost
// little beside the writes they feed (64 KiB to 1 MiB send alike), and the
// buffer stays small whatever the message.
constexpr size_t cStreamBlockSize = 256 << 10;

// How much of a full buffer without a line break can go out as a part of its
// line: not the first bytes of a UTF-8 character whose rest is still unread,
// so that a character set conversion never sees half a character.
size_t WholeCharacters(std::string_view AText) {
    size_t lead = AText.size();
    while (lead > 0 && AText.size() - lead < 3 && (uint8_t(AText[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead <= 1)
        return AText.size();
    const uint8_t c = uint8_t(AText[lead - 1]);
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return lead - 1 + length > AText.size() ? lead - 1 : AText.size();
}

// Calls AEach(piece, part) for every line of the rest of AStream, cut at
// CRLF, LF or a lone CR as ForEachPhysicalLine cuts a line, except that an
// empty rest has no line. A CRLF split between two reads is one break, and a
// line split between them is joined.
template <class TEach> void ForEachStreamLine(TStream& AStream, TEach AEach) {
    std::vector<char> buffer(cStreamBlockSize);
    size_t kept = 0;      // the unfinished line at the front of the buffer
    bool afterCR = false; // the last block ended with a CR
    bool inLine = false;  // parts of an overlong line went out already
    for (;;) {
        const int64_t count = AStream.Read(buffer.data() + kept, int64_t(buffer.size() - kept));
        if (count <= 0)
            break;
        std::string_view data(buffer.data(), kept + size_t(count));
        if (std::exchange(afterCR, false) && data.front() == '\n')
            data.remove_prefix(1);
        const size_t lastBreak = LastLineBreak(data);
        if (lastBreak == std::string_view::npos) {
            if (kept + size_t(count) == buffer.size()) {
                // A full buffer without a break: a part of a long line.
                const size_t part = WholeCharacters(data);
                AEach(data.substr(0, part), inLine ? lpMiddle : lpFirst);
                inLine = true;
                data.remove_prefix(part);
            }
        } else {
            bool first = true;
            ForEachPhysicalLine(data.substr(0, lastBreak + 1), [&](std::string_view APiece) {
                AEach(APiece, first && inLine ? lpLast : lpWhole);
                first = false;
            });
            inLine = false;
            afterCR = data[lastBreak] == '\r' && lastBreak + 1 == data.size();
            data.remove_prefix(lastBreak + 1);
        }
        std::memmove(buffer.data(), data.data(), data.size());
        kept = data.size();
    }
    if (kept > 0 || inLine)
        AEach(std::string_view(buffer.data(), kept), inLine ? lpLast : lpWhole);
}

} // namespace

std::string CutReplyText(std::string_view AText) {
    size_t characters = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        const bool continuation = (uint8_t(AText[i]) & 0xC0) == 0x80;
        if (!continuation && ++characters > cMaxErrorReplyLength)
            return std::string(AText.substr(0, i));
    }
    return std::string(AText);
}

void CheckCommandText(std::string_view AText) {
    if (AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
}

std::string FormatCommand(const std::string& AFormat, std::initializer_list<TqmCommandArg> AArgs) {
    std::string result;
    result.reserve(AFormat.size() + 32);
    auto next = AArgs.begin();
    for (size_t i = 0; i < AFormat.size(); ++i) {
        const char c = AFormat[i];
        if (c != '%' || i + 1 == AFormat.size()) {
            result += c;
            continue;
        }
        const char spec = AFormat[++i];
        if (spec == '%') {
            result += '%';
        } else if ((spec == 's' || spec == 'd') && next != AArgs.end()) {
            result += next->Text();
            ++next;
        } else {
            result += '%';
            result += spec;
        }
    }
    return result;
}

// TqmTcpCommandClient --------------------------------------------------------------

TqmTcpCommandClient::TqmTcpCommandClient(TComponent* AOwner) : TqmTcpClientTls(AOwner) {}

TqmTcpCommandClient::~TqmTcpCommandClient() {
    BeforeDestruction();
}

void TqmTcpCommandClient::SetAuthorization(const std::string& AValue) {
    SetProperty(FAuthorization, AValue);
}

void TqmTcpCommandClient::SendCommand(const std::string& ACommand) {
    CheckConnected();
    CheckCommandText(ACommand);
    const std::string text = ACommand + cCrlf;
    TqmTcpClientConnection& connection = Connection();
    connection.InitProgress(0, 0);
    WriteString(connection, text, GetWriteCharSet(text));
    DoSendCommand(FShownCommand ? *FShownCommand + cCrlf : text);
}

void TqmTcpCommandClient::SendCommands(const std::vector<std::string>& ACommands) {
    CheckConnected();
    std::string text;
    for (const std::string& command : ACommands) {
        CheckCommandText(command);
        text += command + cCrlf;
    }
    TqmTcpClientConnection& connection = Connection();
    connection.InitProgress(0, 0);
    WriteString(connection, text, GetWriteCharSet(text));
    for (const std::string& command : ACommands)
        DoSendCommand(command + cCrlf);
}

void TqmTcpCommandClient::WaitResponse(const TqmResponseCodes& ACodes) {
    // A line the last read left open is the start of this reply.
    const bool carry = OpenLineInResponse();
    const std::string open = carry ? FResponse[FResponse.Count() - 1] : std::string();
    FResponse.Clear();
    if (carry)
        FResponse.Add(open);
    RunReplyBounded([&] { WaitingResponse(0, ACodes); });
    DoReceiveResponse(FResponse);
}

void TqmTcpCommandClient::RunReplyBounded(const std::function<void()>& AStep) {
    RunBounded({FMaxResponseSize, cResponseTooLong, SResponseTooLong, false}, AStep);
}

int TqmTcpCommandClient::ReadPipelinedLines() {
    FResponse.Assign(FPipelinedLines);
    FPipelinedLines.Clear();
    int code = 0;
    int searched = 0;
    // A reply's lines arrive bounded as any reply's do.
    RunReplyBounded([&] {
        for (;;) {
            for (; searched < FResponse.Count(); ++searched)
                if ((code = ParseResponseCode(FResponse[searched])) != 0)
                    return;
            bool partial = false;
            do
                partial = ReadResponseChunk(partial);
            while (partial);
        }
    });
    for (int i = searched + 1; i < FResponse.Count(); ++i)
        FPipelinedLines.Add(FResponse[i]);
    while (FResponse.Count() > searched + 1)
        FResponse.Delete(FResponse.Count() - 1);
    return code;
}

void TqmTcpCommandClient::RunBounded(const TExchangeBound& ABound,
                                     const std::function<void()>& AStep) {
    TqmTcpClientConnection& connection = Connection();
    const TExchangeBound outer = std::exchange(FBound, ABound);
    const TqmWaitBound outerWait = connection.SetWaitBound(0, -1);
    auto restore = [&] {
        FBound = outer;
        connection.RestoreWaitBound(outerWait);
    };
    try {
        ApplyWaitBound();
        AStep();
    } catch (const EqmSocketError& e) {
        restore();
        // The rest of a reply would be taken for the next one.
        if (e.ErrorCode() == cTimeoutError || e.ErrorCode() == cTransferTooSlow)
            DropConnection();
        throw;
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void TqmTcpCommandClient::RunReplyExchange(const std::function<void()>& ARead) {
    RunBounded({0, 0, nullptr, false}, ARead);
}

void TqmTcpCommandClient::ReadRawChunk(TStream& AData) {
    const int64_t before = AData.Position();
    Connection().ReadData(&AData);
    CountRead(AData.Position() - before);
}

void TqmTcpCommandClient::ApplyWaitBound() {
    TqmTcpClientConnection& connection = Connection();
    const int window = connection.TimeOut();
    if (window <= 0) {
        connection.SetWaitBound(0, -1);
        return;
    }
    if (!FBound.Transfer) {
        connection.SetWaitBound(window, -1);
        return;
    }
    int64_t minBytes = std::max(FLowSpeedLimit, 0);
    // The own rate limit must not make a transfer too slow.
    if (const int bitsPerSec = connection.BitsPerSec(); bitsPerSec > 0)
        minBytes = std::min(minBytes, int64_t(bitsPerSec) * window / 8000 / 2);
    connection.SetWaitBound(window, minBytes);
}

void TqmTcpCommandClient::CountRead(int64_t ACount) {
    FBound.Read += ACount;
    if (!FBound.Transfer && FBound.Read > cReplyTransferSize) {
        FBound.Transfer = true;
        ApplyWaitBound();
    }
}

void TqmTcpCommandClient::CheckReadLimit() {
    if (FBound.MaxBytes > 0 && FBound.Read > FBound.MaxBytes) {
        DropConnection();
        RaiseTcpClientError(FBound.ErrorText, FBound.ErrorCode);
    }
}

void TqmTcpCommandClient::DropConnection() {
    RunFailureCleanUp([this] { TqmTcpClientTls::InternalClose(false); });
}

void TqmTcpCommandClient::InternalSendCommandSync(const std::string& ACommand,
                                                  const TqmResponseCodes& ACodes) {
    SendCommand(ACommand);
    WaitResponse(ACodes);
}

void TqmTcpCommandClient::SendCommandSync(const std::string& ACommand,
                                          const TqmResponseCodes& ACodes) {
    SetInProgress(true);
    try {
        InternalSendCommandSync(ACommand, ACodes);
    } catch (...) {
        SetInProgress(false);
        throw;
    }
    SetInProgress(false);
}

void TqmTcpCommandClient::SendCommandSync(const std::string& AFormat,
                                          std::initializer_list<TqmCommandArg> AArgs,
                                          const TqmResponseCodes& ACodes) {
    SendCommandSync(FormatCommand(AFormat, AArgs), ACodes);
}

void TqmTcpCommandClient::SendSecretCommandSync(const std::string& ACommand,
                                                const std::string& AShownText,
                                                const TqmResponseCodes& ACodes) {
    FShownCommand = AShownText;
    try {
        SendCommandSync(ACommand, ACodes);
    } catch (...) {
        FShownCommand.reset();
        throw;
    }
    FShownCommand.reset();
}

void TqmTcpCommandClient::SendSilentCommand(const std::string& ACommand,
                                            const TqmResponseCodes& ACodes) {
    CheckConnected();
    try {
        SendCommandSync(ACommand, ACodes);
    } catch (const EqmSocketError&) {
        // The peer may already be gone; a farewell reports nothing.
    } catch (const EqmSSPIError&) {
    }
}

int TqmTcpCommandClient::ParseResponseCode(const std::string& ALine) {
    int code = 0;
    DoGetResponseCode(ALine, code);
    return code;
}

std::string TqmTcpCommandClient::GetWriteCharSet(std::string_view) {
    return FCharSet;
}

std::string TqmTcpCommandClient::GetReadCharSet(TStream&) {
    return FCharSet;
}

bool TqmTcpCommandClient::IsAcceptedCode(int ACode, const TqmResponseCodes& ACodes) {
    for (const int code : ACodes) {
        if (code == 0)
            return false;
        if (code == ACode)
            return true;
    }
    return false;
}

int TqmTcpCommandClient::FindResponseLine(int AStartIndex, const TqmResponseCodes& ACodes) {
    return FindResponseLine(AStartIndex, FResponse.Count(), ACodes);
}

int TqmTcpCommandClient::FindResponseLine(int AStartIndex, int AEndIndex,
                                          const TqmResponseCodes& ACodes) {
    for (int i = AStartIndex; i < AEndIndex; ++i) {
        const int code = ParseResponseCode(FResponse[i]);
        if (code == 0)
            continue;
        FLastResponseCode = code;
        if (IsAcceptedCode(code, ACodes))
            return i;
        // A refused reply is the answer, whether a later line came with it in
        // the same read or not (that line belongs to a later reply); only a
        // block reads on to its end line.
        if (!IsBlockEndList(ACodes)) {
            while (FResponse.Count() > i + 1)
                FResponse.Delete(FResponse.Count() - 1);
            return -1;
        }
    }
    return -1;
}

int TqmTcpCommandClient::WaitingResponse(int AStartIndex, const TqmResponseCodes& ACodes) {
    const bool blockEnd = IsBlockEndList(ACodes);
    // Lines before this index are complete and were examined already: a block
    // of many reads is searched once, not once per read.
    int searchFrom = AStartIndex;
    // Left by a read that failed: its line is gone. An open line goes on.
    if (!FLineOpen)
        FUnfinishedLine.clear();
    for (;;) {
        FLineOpen = ReadResponseChunk(FLineOpen);
        FLastResponseCode = 0;
        // The lines before an unfinished last one are whole: a reply among
        // them is complete, whatever follows it (a block right behind its
        // status line).
        const int complete = FResponse.Count() - (OpenLineInResponse() ? 1 : 0);
        if (!FLineOpen && FResponse.Count() <= AStartIndex && IsEmptyList(ACodes))
            return -1;
        const int index = FindResponseLine(searchFrom, complete, ACodes);
        if (index >= 0)
            return index;
        if (!blockEnd && FLastResponseCode != 0)
            RaiseResponseError(FLastResponseCode);
        CheckReadLimit();
        searchFrom = std::max(AStartIndex, complete);
    }
}

bool TqmTcpCommandClient::OpenLineInResponse() const {
    // In a character set the open line waits unconverted, outside Response.
    return FLineOpen && FUnfinishedLine.empty() && FResponse.Count() > 0;
}

bool TqmTcpCommandClient::ReadResponseChunk(bool AAppendToLast) {
    TResponseLines data(
        FResponse, AAppendToLast, std::exchange(FReadEndedWithCR, false),
        [this](TStream& AData) { return GetReadCharSet(AData); }, FUnfinishedLine);
    Connection().ReadData(&data);
    CountRead(data.Position());
    const TDataEnd end = data.Finish();
    // A CR completes its line; an LF opening the next read, even that of
    // the next reply, is its pair.
    FReadEndedWithCR = end == deCR;
    return end == deInLine;
}

std::string TqmTcpCommandClient::TerminateLine(const std::string& AText) {
    if (AText.empty() || AText.back() == '\n')
        return AText;
    return AText + cCrlf;
}

void TqmTcpCommandClient::WriteTranslated(TMemoryStream& AStream, const std::string& AText) {
    const std::string charSet = GetWriteCharSet(AText);
    if (charSet.empty()) {
        AStream.WriteString(AText);
        return;
    }
    const TqmByteArray bytes = TqmTranslator::GetBytes(AText, charSet);
    AStream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

void TqmTcpCommandClient::RaiseResponseError(int ACode) {
    RaiseTcpClientError(CutReplyText(ResponseText()), ACode);
}

std::string TqmTcpCommandClient::ResponseText() const {
    std::string text;
    for (int i = 0; i < FResponse.Count(); ++i) {
        if (i > 0)
            text += cCrlf;
        text += FResponse[i];
    }
    return TrimText(text);
}

std::string TqmTcpCommandClient::TrimText(std::string_view AText) {
    return TrimMailText(AText);
}

void TqmTcpCommandClient::SendMultipleLines(const TStrings& ALines, const std::string& AEndLine) {
    SendMultipleLines(ALines, nullptr, AEndLine);
}

void TqmTcpCommandClient::SendMultipleLines(const TStrings& ALines, TStream* ARest,
                                            const std::string& AEndLine) {
    if (BatchSize() < 1)
        RaiseSocketError(cInvalidBatchSize);
    const std::string endLine = TerminateLine(AEndLine);
    const bool dotStuffing = endLine == ".\r\n";
    const int64_t batchSize = BatchSize();
    TqmTcpClientConnection& connection = Connection();
    TMemoryStream batch;
    batch.Reserve(size_t(std::min<int64_t>(batchSize, 1 << 20)));
    auto flush = [&] {
        if (batch.Size() == 0)
            return;
        batch.SetPosition(0);
        connection.WriteData(&batch);
        batch.SetSize(0);
    };
    auto stuffs = [&](std::string_view ALine) {
        return dotStuffing && !ALine.empty() && ALine[0] == '.';
    };
    // A line too long for a batch, or a part of one, in a write of its own.
    auto writeAlone = [&](std::string_view APiece, bool AStart, bool AEnd) {
        flush();
        std::string text;
        text.reserve(APiece.size() + 3);
        if (AStart && stuffs(APiece))
            text += '.';
        text += APiece;
        if (AEnd)
            text += cCrlf;
        WriteString(connection, text, GetWriteCharSet(text));
    };
    // APlain: no character set conversion, the bytes go in as they are.
    auto sendLine = [&](std::string_view ALine, bool APlain) {
        const bool stuff = stuffs(ALine);
        const int64_t length = int64_t(ALine.size());
        if (length + 3 > batchSize) {
            writeAlone(ALine, true, true);
            return;
        }
        if (batch.Size() + length + 3 > batchSize)
            flush();
        if (!APlain) {
            WriteTranslated(batch, TerminatedLine(ALine, stuff));
            return;
        }
        if (stuff)
            batch.WriteBuffer(".", 1);
        batch.WriteBuffer(ALine.data(), length);
        batch.WriteBuffer(cCrlf, 2);
    };
    SetInProgress(true);
    try {
        const int64_t rest = ARest ? std::max<int64_t>(ARest->Size() - ARest->Position(), 0) : 0;
        BeginTransferProgress(0, GetStringsSize(ALines) + rest + int64_t(endLine.size()), true);
        RunBounded({0, 0, nullptr, true}, [&] {
            for (int i = 0; i < ALines.Count(); ++i) {
                const std::string_view line = ALines.Line(i);
                const bool plain = GetWriteCharSet(line).empty();
                // A line break inside a line would let its text end the block
                // early: each piece goes as a line of its own, dot-stuffed.
                ForEachPhysicalLine(line,
                                    [&](std::string_view APiece) { sendLine(APiece, plain); });
            }
            if (ARest)
                ForEachStreamLine(*ARest, [&](std::string_view APiece, TLinePart APart) {
                    if (APart == lpWhole)
                        sendLine(APiece, GetWriteCharSet(APiece).empty());
                    else
                        writeAlone(APiece, APart == lpFirst, APart == lpLast);
                });
            // The end line shares the last write: alone, it would wait for the
            // peer's delayed acknowledgement of the data before it (Nagle).
            if (!endLine.empty()) {
                if (batch.Size() + int64_t(endLine.size()) > batchSize)
                    flush();
                WriteTranslated(batch, endLine);
            }
            flush();
        });
        FWireBytes = connection.ProgressDone();
    } catch (...) {
        SetInProgress(false);
        EndTransferProgress(false);
        throw;
    }
    SetInProgress(false);
    // Without a reply to wait for, the block is done once all of it is handed over.
    EndTransferProgress(true);
}

int64_t TqmTcpCommandClient::BlockWireSize(const TStrings& ALines, TStream* ARest) {
    int64_t size = 0;
    auto count = [&size](std::string_view APiece) { size += int64_t(APiece.size()) + 2; };
    for (int i = 0; i < ALines.Count(); ++i)
        ForEachPhysicalLine(ALines.Line(i), count);
    if (ARest) {
        const int64_t position = ARest->Position();
        ForEachStreamLine(*ARest, [&](std::string_view APiece, TLinePart APart) {
            size += int64_t(APiece.size()) + (APart == lpWhole || APart == lpLast ? 2 : 0);
        });
        ARest->SetPosition(position);
    }
    return size;
}

void TqmTcpCommandClient::RunBlockTransfer(int64_t AInitialBytes, int64_t ATotalBytes,
                                           const std::function<void()>& ARead) {
    SetInProgress(true);
    try {
        BeginTransferProgress(ATotalBytes > 0 ? AInitialBytes : 0, ATotalBytes, false);
        const int64_t maxBytes =
            ATotalBytes > 0 ? 2 * ATotalBytes + cBlockSizeMargin : GetMaxBlockSize();
        RunBounded({maxBytes, cBlockTooLong, SBlockTooLong, true}, ARead);
    } catch (...) {
        SetInProgress(false);
        EndTransferProgress(false);
        throw;
    }
    SetInProgress(false);
    EndTransferProgress(true);
}

void TqmTcpCommandClient::WaitMultipleLines(int64_t ATotalBytes) {
    RunBlockTransfer(GetStringsSize(FResponse), ATotalBytes, [&] {
        if (FResponse.Count() > 0)
            FResponse.Delete(0);
        // The block may have ended in what came with its status line.
        const int whole = FResponse.Count() - (OpenLineInResponse() ? 1 : 0);
        int endIndex = FindResponseLine(0, whole, {1});
        if (endIndex < 0)
            endIndex = WaitingResponse(0, {1});
        // The end line and anything after it go, then dots are unstuffed in
        // place: a block of many MiB is not copied.
        FResponse.BeginUpdate();
        for (int i = FResponse.Count() - 1; i >= endIndex && i >= 0; --i)
            FResponse.Delete(i);
        for (int i = 0; i < FResponse.Count(); ++i) {
            const std::string& line = FResponse[i];
            if (line.size() >= 2 && line[0] == '.' && line[1] == '.')
                FResponse.SetStrings(i, line.substr(1));
        }
        FResponse.EndUpdate();
    });
}

void TqmTcpCommandClient::WaitMultipleLinesToStream(TStream& AStream, int64_t ATotalBytes) {
    if (!FCharSet.empty()) {
        // Converted text is only whole once its lines are.
        const std::string status = FResponse.Count() > 0 ? FResponse[0] : std::string();
        WaitMultipleLines(ATotalBytes);
        FResponse.SaveToStream(AStream);
        FResponse.Clear();
        FResponse.Add(status);
        return;
    }
    const int last = FResponse.Count() - 1;
    TBlockToStream block(AStream, last <= 0 && FReadEndedWithCR);
    RunBlockTransfer(GetStringsSize(FResponse), ATotalBytes, [&] {
        try {
            // What came with the status line was cut into lines already.
            for (int i = 1; i <= last; ++i)
                block.TakeLine(FResponse[i], i < last               ? cCrlf
                                             : FReadEndedWithCR     ? "\r"
                                             : OpenLineInResponse() ? ""
                                                                    : cCrlf);
            while (FResponse.Count() > 1)
                FResponse.Delete(FResponse.Count() - 1);
            while (!block.Ended()) {
                ReadRawChunk(block);
                CheckReadLimit();
            }
            block.Flush();
        } catch (...) {
            // The rest of the block would be read as the next reply.
            if (Connection().Active() && !block.Ended())
                DropConnection();
            throw;
        }
    });
    FLineOpen = false;
    FReadEndedWithCR = block.EndedOnCR();
}

void TqmTcpCommandClient::SendMultipleLinesSync(const TStrings& ALines, TStream* ARest,
                                                const std::string& AEndLine,
                                                const TqmResponseCodes& ACodes) {
    BeginConfirmedBlock();
    try {
        DoPhase(phSendingData);
        SendMultipleLines(ALines, ARest, AEndLine);
        // A Close from a handler must not send its QUIT into this wait.
        SetInProgress(true);
        AwaitBlockReply(ACodes);
    } catch (...) {
        EndConfirmedBlock(false);
        throw;
    }
    // The server has read it all.
    EndConfirmedBlock(true);
}

void TqmTcpCommandClient::SendRawChunksSync(
    const std::string& AHead, TStream* ARest, int64_t AChunkSize,
    const std::function<std::string(int64_t ASize, bool ALast)>& AChunkCommand,
    const TqmResponseCodes& ACodes) {
    CheckConnected();
    if (AChunkSize < 1 || BatchSize() < 1)
        RaiseSocketError(cInvalidBatchSize);
    const int64_t rest = ARest ? std::max<int64_t>(ARest->Size() - ARest->Position(), 0) : 0;
    const int64_t total = int64_t(AHead.size()) + rest;
    TqmTcpClientConnection& connection = Connection();
    const int64_t batchSize = std::min<int64_t>(BatchSize(), 1 << 20);
    size_t headSent = 0;
    TMemoryStream batch;
    // The next ACount bytes of the text after what is in the batch already.
    auto take = [&](int64_t ACount) {
        const size_t fromHead = std::min(size_t(ACount), AHead.size() - headSent);
        batch.WriteBuffer(AHead.data() + headSent, int64_t(fromHead));
        headSent += fromHead;
        int64_t wanted = ACount - int64_t(fromHead);
        std::vector<char> buffer(size_t(std::min<int64_t>(wanted, cStreamBlockSize)));
        while (wanted > 0) {
            const int64_t count =
                ARest->Read(buffer.data(), std::min<int64_t>(wanted, int64_t(buffer.size())));
            if (count <= 0) {
                DropConnection();
                RaiseTcpClientError(SRawTextShort, cRawTextShort);
            }
            batch.WriteBuffer(buffer.data(), count);
            wanted -= count;
        }
    };
    auto flush = [&] {
        batch.SetPosition(0);
        connection.WriteData(&batch);
        batch.SetSize(0);
    };
    // The command shares the chunk's first write, so it never waits alone (Nagle).
    auto sendChunk = [&](const std::string& ACommand, int64_t ASize) {
        batch.WriteString(ACommand + cCrlf);
        for (int64_t left = ASize; left > 0;) {
            const int64_t room = std::max<int64_t>(batchSize - batch.Size(), 1);
            const int64_t count = std::min(left, room);
            take(count);
            left -= count;
            if (batch.Size() >= batchSize)
                flush();
        }
        if (batch.Size() > 0)
            flush();
        DoSendCommand(ACommand + cCrlf);
    };
    BeginConfirmedBlock();
    try {
        DoPhase(phSendingData);
        SetInProgress(true);
        BeginTransferProgress(0, total, true);
        for (int64_t left = total;;) {
            const int64_t size = std::min(left, AChunkSize);
            left -= size;
            const std::string command = AChunkCommand(size, left == 0);
            CheckCommandText(command);
            RunBounded({0, 0, nullptr, true}, [&] { sendChunk(command, size); });
            if (left == 0)
                break;
            WaitResponse(ACodes);
        }
        FWireBytes = connection.ProgressDone();
        AwaitBlockReply(ACodes);
    } catch (...) {
        EndConfirmedBlock(false);
        throw;
    }
    EndConfirmedBlock(true);
}

void TqmTcpCommandClient::BeginConfirmedBlock() {
    FProgressHeld = true;
    FLateReply.reset();
}

void TqmTcpCommandClient::EndConfirmedBlock(bool AComplete) {
    FAwaitingBlockReply = false;
    FLateReply.reset();
    SetInProgress(false);
    FProgressHeld = false;
    EndTransferProgress(AComplete);
}

void TqmTcpCommandClient::AwaitBlockReply(const TqmResponseCodes& ACodes) {
    FAwaitingBlockReply = true;
    DoPhase(phWaitingForServer);
    try {
        WaitResponse(ACodes);
    } catch (const EqmSocketError&) {
        // After a Close what had arrived decides, not how the read broke off.
        if (!FLateReply)
            throw;
        TakeLateReply(ACodes);
    }
}

void TqmTcpCommandClient::TakeLateReply(const TqmResponseCodes& ACodes) {
    const std::string late = std::move(*FLateReply);
    FLateReply.reset();
    // Only whole lines count: a reply cut off by the Stop is no reply.
    size_t start = 0;
    for (size_t end = late.find_first_of("\r\n"); end != std::string::npos;
         end = late.find_first_of("\r\n", start)) {
        FResponse.Add(late.substr(start, end - start));
        start = end + 1;
        if (late[end] == '\r' && start < late.size() && late[start] == '\n')
            ++start;
    }
    FLastResponseCode = 0;
    if (FindResponseLine(0, ACodes) >= 0) {
        DoReceiveResponse(FResponse);
        return;
    }
    if (FLastResponseCode != 0)
        RaiseResponseError(FLastResponseCode);
    RaiseTcpClientError(SStoppedUnconfirmed, cStoppedUnconfirmed);
}

void TqmTcpCommandClient::SendCommandForBlock(const std::string& ACommand,
                                              const TqmResponseCodes& ACodes, int64_t ATotalBytes,
                                              TStream* AStream) {
    SetInProgress(true);
    FProgressHeld = true;
    try {
        SendCommand(ACommand);
        // The reply's first read may bring much of the block already.
        BeginTransferProgress(0, ATotalBytes, false);
        WaitResponse(ACodes);
        if (AStream)
            WaitMultipleLinesToStream(*AStream, ATotalBytes);
        else
            WaitMultipleLines(ATotalBytes);
    } catch (...) {
        SetInProgress(false);
        FProgressHeld = false;
        EndTransferProgress(false);
        throw;
    }
    FProgressHeld = false;
    EndTransferProgress(true);
}

void TqmTcpCommandClient::BeginTransferProgress(int64_t AInitialBytes, int64_t ATotalBytes,
                                                bool ASending) {
    TqmTcpClientConnection& connection = Connection();
    connection.InitProgress(AInitialBytes, ATotalBytes);
    if (FProgressOpen || ATotalBytes <= 0)
        return;
    FProgressOpen = true;
    FProgressSending = ASending;
    FWireBytes = -1;
    FMeter.Start(ATotalBytes, GetTickCount());
    connection.OnProgress = [this](TqmConnection*, int64_t, int64_t) { ReportProgress(false); };
    FProgressTimer =
        TqmMessageQueue::Current().SetTimer(cProgressIntervalMs, [this] { ReportProgress(true); });
    // The first report tells the total.
    ReportProgress(true);
}

void TqmTcpCommandClient::EndTransferProgress(bool AComplete) {
    if (!FProgressOpen || FProgressHeld)
        return;
    FProgressOpen = false;
    TqmMessageQueue::Current().KillTimer(FProgressTimer);
    FProgressTimer = 0;
    Connection().OnProgress = nullptr;
    const int64_t total = FMeter.Progress().TotalBytes;
    if (AComplete && FMeter.Update(total, GetTickCount()))
        DoProgress(total, total);
}

void TqmTcpCommandClient::ReportProgress(bool AAlways) {
    if (!FProgressOpen)
        return;
    const bool moved = FMeter.Update(TransferredBytes(), GetTickCount());
    if (moved || AAlways)
        DoProgress(FMeter.Progress().BytesProceed, FMeter.Progress().TotalBytes);
}

int64_t TqmTcpCommandClient::TransferredBytes() {
    TqmTcpClientConnection& connection = Connection();
    const int64_t handed = connection.ProgressDone();
    if (!FProgressSending)
        return handed;
    // A closed socket no longer tells what is unacknowledged.
    if (!connection.Active())
        return FMeter.Progress().BytesProceed;
    const int64_t acknowledged =
        std::max<int64_t>(handed - connection.Socket().UnacknowledgedBytes(), 0);
    const int64_t total = FMeter.Progress().TotalBytes;
    // Until the last byte is written the wire's count is not known; the total
    // stands in for it.
    const int64_t wire = FWireBytes >= 0 ? FWireBytes : std::max(total, handed);
    if (wire <= 0)
        return acknowledged;
    return int64_t(static_cast<long double>(acknowledged) * total / wire);
}

void TqmTcpCommandClient::DoPhase(TqmPhase APhase) {
    TqmTcpClientTls::DoPhase(APhase);
    ReportProgress(true);
}

void TqmTcpCommandClient::InternalOpen() {
    FReadEndedWithCR = false;
    FLineOpen = false;
    FUnfinishedLine.clear();
    TqmTcpClientTls::InternalOpen();
    // The greeting is read outside any command: a Close meanwhile must not
    // send the closing command into the wait.
    SetInProgress(true);
    try {
        OpenSession();
    } catch (...) {
        SetInProgress(false);
        throw;
    }
    SetInProgress(false);
}

void TqmTcpCommandClient::InternalClose(bool ANotifyPeer) {
    if (FAwaitingBlockReply && !FLateReply && Connection().Active()) {
        // The reply may be in the socket already; closing would lose it.
        TMemoryStream arrived;
        try {
            Connection().NetworkStream().ReadData(&arrived);
        } catch (const EqmSocketError&) {
        }
        FLateReply =
            std::string(reinterpret_cast<const char*>(arrived.Memory()), size_t(arrived.Size()));
    }
    // A Stop (Close while Open or an exchange runs) sends no farewell: QUIT
    // would go out in the clear before a greeting or into an unfinished TLS
    // session, and its reply would hold the Stop up.
    if (Connection().Active() && !IsCallUnderWay()) {
        DoPhase(phClosing);
        try {
            CloseSession();
        } catch (...) {
            TqmTcpClientTls::InternalClose(ANotifyPeer);
            throw;
        }
    }
    TqmTcpClientTls::InternalClose(ANotifyPeer);
}

void TqmTcpCommandClient::CleanUp() {
    FResponse.Clear();
    TqmTcpClientTls::CleanUp();
}

void TqmTcpCommandClient::DoSendCommand(const std::string& AText) {
    if (OnSendCommand)
        OnSendCommand(this, AText);
}

void TqmTcpCommandClient::DoReceiveResponse(TStrings& AList) {
    if (OnReceiveResponse)
        OnReceiveResponse(this, AList);
}

void TqmTcpCommandClient::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
    if (OnProgress)
        OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqmTcpCommandClient::DoGetResponseCode(const std::string& AResponse, int& AResponseCode) {
    if (OnGetResponseCode)
        OnGetResponseCode(this, AResponse, AResponseCode);
}

// TqmCustomMail ---------------------------------------------------------------------

TqmCustomMail::TqmCustomMail(TComponent* AOwner) : TqmTcpCommandClient(AOwner) {}

TqmCustomMail::~TqmCustomMail() {
    BeforeDestruction();
    if (FMailMessage)
        FMailMessage->RemoveFreeNotification(this);
}

void TqmCustomMail::SetMailMessage(TqmMailMessage* AValue) {
    if (AValue == FMailMessage)
        return;
    if (FMailMessage)
        FMailMessage->RemoveFreeNotification(this);
    FMailMessage = AValue;
    if (FMailMessage)
        FMailMessage->FreeNotification(this);
    Changed();
}

void TqmCustomMail::SetAuthorization(const std::string& AValue) {
    if (AValue != Authorization() && !IsLoading() && !AValue.empty())
        SetUseSasl(true);
    TqmTcpCommandClient::SetAuthorization(AValue);
}

std::string TqmCustomMail::GetOAuthToken() {
    return TqmEncoder::QuickEncodeString(XOAuth2Response(UserName(), Authorization()), cmBase64);
}

void TqmCustomMail::NtlmExchange(const TqmResponseCodes& AContinueCodes,
                                 const TqmResponseCodes& ADoneCodes, size_t AChallengeOffset) {
    TqmSaslNtlm ntlm(SaslCredentials());
    SaslContinue(ntlm, AContinueCodes, ADoneCodes, AChallengeOffset);
}

TqmSaslCredentials TqmCustomMail::SaslCredentials() const {
    TqmSaslCredentials credentials;
    credentials.UserName = UserName();
    credentials.Password = Password();
    credentials.Token = Authorization();
    credentials.Host = Server();
    credentials.Port = Port();
    return credentials;
}

bool TqmCustomMail::IsTlsActive() {
    return Active() && dynamic_cast<TqmTlsNetworkStream*>(&Connection().NetworkStream()) != nullptr;
}

std::string TqmCustomMail::ChooseMechanism(const TStrings& AOffered) {
    TqmSaslChoice choice;
    choice.Mechanism = FSaslMechanism;
    choice.HasToken = !Authorization().empty();
    // SaslOnly never falls back to a password in the clear.
    choice.PlainTextAllowed = !FSaslOnly && (FAllowPlainTextAuth || IsTlsActive());
    return ChooseSaslMechanism(AOffered, choice);
}

std::unique_ptr<TqmSaslMechanism> TqmCustomMail::CreateMechanism(const std::string& AName) {
    return CreateSaslMechanism(AName, SaslCredentials());
}

namespace {

TqmResponseCodes JoinCodes(const TqmResponseCodes& AFirst, const TqmResponseCodes& ASecond) {
    TqmResponseCodes codes;
    for (const TqmResponseCodes* list : {&AFirst, &ASecond})
        for (const int code : *list) {
            if (code == 0)
                break;
            codes.push_back(code);
        }
    return codes;
}

std::string SaslBase64(const std::string& AData) {
    return TqmEncoder::QuickEncodeString(AData, cmBase64);
}

} // namespace

void TqmCustomMail::SaslExchange(TqmSaslMechanism& AMechanism,
                                 const TqmResponseCodes& AContinueCodes,
                                 const TqmResponseCodes& ADoneCodes, size_t AChallengeOffset,
                                 bool AInitialResponse) {
    const std::string command = "AUTH " + AMechanism.Name();
    const TqmResponseCodes codes = JoinCodes(AContinueCodes, ADoneCodes);
    const std::optional<std::string> initial =
        AInitialResponse ? AMechanism.InitialResponse() : std::nullopt;
    try {
        if (initial)
            // An empty initial response is a lone "=".
            SendSecretCommandSync(command + " " + (initial->empty() ? "=" : SaslBase64(*initial)),
                                  command + " " + SSecretMask, codes);
        else
            SendCommandSync(command, codes);
    } catch (const EqmTcpClientError& error) {
        const std::string detail = AMechanism.FailureDetail();
        if (detail.empty())
            throw;
        RaiseTcpClientError(std::string(error.what()) + " (" + detail + ")", error.ErrorCode());
    }
    SaslContinue(AMechanism, AContinueCodes, ADoneCodes, AChallengeOffset);
}

void TqmCustomMail::SaslContinue(TqmSaslMechanism& AMechanism,
                                 const TqmResponseCodes& AContinueCodes,
                                 const TqmResponseCodes& ADoneCodes, size_t AChallengeOffset) {
    const TqmResponseCodes codes = JoinCodes(AContinueCodes, ADoneCodes);
    while (!IsAcceptedCode(LastResponseCode(), ADoneCodes)) {
        const std::string reply = ResponseText();
        const std::string challenge = TqmEncoder::QuickDecodeString(
            reply.size() > AChallengeOffset ? reply.substr(AChallengeOffset) : std::string(),
            cmBase64);
        std::string answer;
        try {
            answer = AMechanism.Respond(challenge);
        } catch (const EqmSocketError&) {
            // The server waits for an answer: "*" ends the exchange first.
            try {
                SendCommandSync("*", {0});
            } catch (const EqmTcpClientError&) {
            }
            throw;
        }
        try {
            SendSecretCommandSync(SaslBase64(answer), answer.empty() ? "" : SSecretMask, codes);
        } catch (const EqmTcpClientError& error) {
            const std::string detail = AMechanism.FailureDetail();
            if (detail.empty())
                throw;
            RaiseTcpClientError(std::string(error.what()) + " (" + detail + ")", error.ErrorCode());
        }
    }
    AMechanism.Finish();
}

void TqmCustomMail::Notification(TComponent* AComponent, TOperation AOperation) {
    TqmTcpCommandClient::Notification(AComponent, AOperation);
    if (AOperation == opRemove && FMailMessage &&
        AComponent == static_cast<TComponent*>(FMailMessage)) {
        FMailMessage = nullptr;
        Changed();
    }
}

} // namespace qm
