#pragma once
// The client for line-oriented command/response protocols (SMTP, POP3):
// command lines, replies gathered into a string list with an overridable code
// parser, accepted-code lists, dot-terminated blocks sent in batches and read
// with progress into lines or a stream; and the part the mail clients share.

#include "postgauge/core/qmStrings.h"
#include "postgauge/mail/qmProgressMeter.h"
#include "postgauge/security/qmTcpClientTls.h"
#include "postgauge/text/qmUtils.h" // TqmProgressEvent

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class TMemoryStream;
class TqmMailMessage;
class TqmSaslMechanism;
struct TqmSaslCredentials;

// A command that holds CR, LF or NUL would let outside text add a command of
// its own: such a command is refused before anything is written.
constexpr int cInvalidCommandText = -300;
inline constexpr const char* SInvalidCommandText =
    "A command or command argument holds a CR, LF or NUL character";
// Raises cInvalidCommandText when AText holds CR, LF or NUL. Protocols check
// an argument with it before they reshape it (an address taken out of a
// display form) into a command.
void CheckCommandText(std::string_view AText);

// A Close came while the server's reply to a whole block was awaited, and no
// reply had arrived by then: the server may have taken the block.
constexpr int cStoppedUnconfirmed = -301;
inline constexpr const char* SStoppedUnconfirmed =
    "Stopped before the server confirmed the message";

// A server must not fill the memory: past its size limit a reply or a block
// fails and the connection is closed.
constexpr int cResponseTooLong = -302;
inline constexpr const char* SResponseTooLong =
    "The server's reply is longer than the reply size limit";
// A block past the block size limit.
constexpr int cBlockTooLong = -303;
inline constexpr const char* SBlockTooLong =
    "The server's data block is longer than its size limit";
// A raw text whose stream gave fewer bytes than its size announced: the
// chunk under way cannot be completed, and the connection is closed.
constexpr int cRawTextShort = -304;
inline constexpr const char* SRawTextShort = "The message text ended before its announced size";
// The most characters of a server's reply that an error message carries.
constexpr size_t cMaxErrorReplyLength = 512;
// AText cut after cMaxErrorReplyLength characters (UTF-8 characters stay whole).
std::string CutReplyText(std::string_view AText);

// Raised by the mail clients when SaslOnly forbids the plain login.
constexpr int cSaslLogonFailed = -400;
// The text of cSaslLogonFailed.
inline constexpr const char* SSaslLogonFailed =
    "Unable to logon to the server using Secure Password Authentication";
// Shown by OnSendCommand in place of a secret.
inline constexpr const char* SSecretMask = "****";

// Fired after a command line was written; AText includes the CRLF.
using TqmTcpTextEvent = std::function<void(TComponent* Sender, const std::string& AText)>;
// Fired after WaitResponse accepted a reply; AList is Response.
using TqmTcpListEvent = std::function<void(TComponent* Sender, TStrings& AList)>;
// Lets the application supply the reply code of a line.
using TqmTcpResponseCodeEvent =
    std::function<void(TComponent* Sender, const std::string& AResponse, int& AResponseCode)>;

// Accepted reply codes; a 0 ends the list, and the list {1} reads on up to the
// end of a block whatever codes its lines seem to carry.
using TqmResponseCodes = std::vector<int>;

// One argument of a formatted command: %s takes a string, %d a number.
class TqmCommandArg {
public:
    // A string argument.
    TqmCommandArg(const std::string& AValue) : FText(AValue) {}
    // A string argument; null stands for "".
    TqmCommandArg(const char* AValue) : FText(AValue ? AValue : "") {}
    // A number argument.
    TqmCommandArg(int AValue) : FText(std::to_string(AValue)), FNumber(true) {}
    // A number argument.
    TqmCommandArg(int64_t AValue) : FText(std::to_string(AValue)), FNumber(true) {}

    // The argument as text.
    const std::string& Text() const { return FText; }
    // The argument is a number (for %d).
    bool IsNumber() const { return FNumber; }

private:
    std::string FText;
    bool FNumber = false;
};

// AFormat with each %s / %d replaced by the next argument and %% by "%".
std::string FormatCommand(const std::string& AFormat, std::initializer_list<TqmCommandArg> AArgs);

// Descendants that override CloseSession or CleanUp call BeforeDestruction
// first in their own destructor, so that their steps still run.
class TqmTcpCommandClient : public TqmTcpClientTls {
public:
    explicit TqmTcpCommandClient(TComponent* AOwner = nullptr);
    ~TqmTcpCommandClient() override;

    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue) { SetProperty(FUserName, AValue); }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { SetProperty(FPassword, AValue); }
    // An access token for XOAUTH2.
    const std::string& Authorization() const { return FAuthorization; }
    virtual void SetAuthorization(const std::string& AValue);
    // Character set of commands and replies; empty: the system code page.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& AValue) { SetProperty(FCharSet, AValue); }
    // The most bytes of one reply (a multi-line one counts whole); 0: no limit.
    int64_t MaxResponseSize() const { return FMaxResponseSize; }
    void SetMaxResponseSize(int64_t AValue) { SetProperty(FMaxResponseSize, AValue); }
    // A transfer (a block, or a reply past 64 KiB) fails with "Transfer too
    // slow" when fewer bytes than this move within TimeOut; 0: no limit. A
    // reply shorter than that must be complete within TimeOut.
    int LowSpeedLimit() const { return FLowSpeedLimit; }
    void SetLowSpeedLimit(int AValue) { SetProperty(FLowSpeedLimit, AValue); }

    // The lines of the current reply (or, after WaitMultipleLines, of the block).
    TStrings& Response() { return FResponse; }
    const TStrings& Response() const { return FResponse; }
    // The code of the last coded line seen by the last search.
    int LastResponseCode() const { return FLastResponseCode; }

    // Writes ACommand and CRLF; does not wait. Refuses (cInvalidCommandText)
    // a command that holds CR, LF or NUL.
    void SendCommand(const std::string& ACommand);
    // Writes every command with its CRLF in one write (a pipelined group);
    // each is checked as SendCommand checks it before anything goes out.
    void SendCommands(const std::vector<std::string>& ACommands);
    // Clears Response and reads until a line with an accepted code arrives;
    // a coded line with another code raises EqmTcpClientError with the reply
    // (cut at 512 characters). Past MaxResponseSize: cResponseTooLong; a
    // time-out (see LowSpeedLimit): the connection is closed as well.
    virtual void WaitResponse(const TqmResponseCodes& ACodes);
    // SendCommand, then WaitResponse: a reply outside ACodes raises EqmTcpClientError with its code
    // and text.
    void SendCommandSync(const std::string& ACommand, const TqmResponseCodes& ACodes);
    // The same with the command FormatCommand(AFormat, AArgs).
    void SendCommandSync(const std::string& AFormat, std::initializer_list<TqmCommandArg> AArgs,
                         const TqmResponseCodes& ACodes);
    // As SendCommandSync, but OnSendCommand is given AShownText (with CRLF)
    // instead of the line that went out: for passwords, digests and SASL data.
    void SendSecretCommandSync(const std::string& ACommand, const std::string& AShownText,
                               const TqmResponseCodes& ACodes);
    // CheckConnected, then SendCommandSync with socket, reply and security
    // layer errors of the exchange swallowed (for QUIT).
    void SendSilentCommand(const std::string& ACommand, const TqmResponseCodes& ACodes);
    // Sends ALines as a block in batches of up to BatchSize characters, then
    // AEndLine; dot-stuffed when AEndLine is ".". A line that holds CR or LF
    // goes out as separate lines.
    void SendMultipleLines(const TStrings& ALines, const std::string& AEndLine);
    // The same block with the rest of ARest (from its position; nullptr: none)
    // after ALines, in one transfer with one progress range. The stream is
    // read in blocks and cut into lines at CRLF, LF or a lone CR, as a line of
    // ALines that holds breaks; a last line without a break is sent as a
    // line, and an empty rest adds nothing. Memory stays at one block and one
    // batch, however long the stream.
    void SendMultipleLines(const TStrings& ALines, TStream* ARest, const std::string& AEndLine);
    // The bytes SendMultipleLines puts on the wire for ALines and the rest of
    // ARest with no end line, when no character set converts them: every
    // piece of a line with its CRLF. ARest is read and put back where it stood.
    static int64_t BlockWireSize(const TStrings& ALines, TStream* ARest);
    // Reads a block up to the line "." into Response (status line and "."
    // removed, dots unstuffed), reporting progress against ATotalBytes when > 0.
    // The block may be twice ATotalBytes and 64 KiB more (dot-stuffing, line
    // ends), or GetMaxBlockSize when no total is given.
    virtual void WaitMultipleLines(int64_t ATotalBytes);
    // Reads the block as WaitMultipleLines does, but writes it to AStream as it
    // arrives instead of keeping its lines: the bytes WaitMultipleLines would
    // give as lines, each line followed by CRLF. Response keeps the status line
    // only, and memory stays at a read buffer and an output block however
    // long the block. With a CharSet the lines are read first and then written.
    void WaitMultipleLinesToStream(TStream& AStream, int64_t ATotalBytes);
    // The block as SendMultipleLines sends it, then the server's reply to it
    // (WaitResponse with ACodes). Progress follows what the server's side has
    // acknowledged until the reply, which reports the total. A Close during
    // the wait for the reply keeps what had arrived: a reply that came in
    // time decides as it would have; without one, cStoppedUnconfirmed.
    void SendMultipleLinesSync(const TStrings& ALines, TStream* ARest, const std::string& AEndLine,
                               const TqmResponseCodes& ACodes);
    // AHead and then the rest of ARest (from its position; nullptr: none)
    // exactly as they are, with no line-break normalization or dot-stuffing,
    // in chunks of up to AChunkSize bytes; each chunk goes in one transfer
    // after the command AChunkCommand gives for its size (ALast: the final
    // one). A chunk's reply must have one of ACodes before the next goes; the
    // last one's reply is waited for as SendMultipleLinesSync waits for its
    // block, with one progress range over the whole, the same bounds and Stop.
    void
    SendRawChunksSync(const std::string& AHead, TStream* ARest, int64_t AChunkSize,
                      const std::function<std::string(int64_t ASize, bool ALast)>& AChunkCommand,
                      const TqmResponseCodes& ACodes);
    // ACommand and the block its reply opens (accepted with ACodes), read as
    // WaitMultipleLines reads it (into AStream when given), with progress
    // against ATotalBytes from the reply's first byte on.
    void SendCommandForBlock(const std::string& ACommand, const TqmResponseCodes& ACodes,
                             int64_t ATotalBytes, TStream* AStream = nullptr);

    // The figures of the progress report being raised (read them in
    // OnProgress): the bytes, the smoothed rate and the time left.
    const TqmTransferProgress& Progress() const { return FMeter.Progress(); }
    // How often progress is reported while a transfer waits, as time passes.
    static constexpr unsigned cProgressIntervalMs = 125;

    // Raised after each command line is written; secrets are shown masked.
    TqmTcpTextEvent OnSendCommand;
    // Raised after WaitResponse accepted a reply.
    TqmTcpListEvent OnReceiveResponse;
    // Raised as a transfer goes on.
    TqmProgressEvent OnProgress;
    // Raised for each reply line, which may change its code.
    TqmTcpResponseCodeEvent OnGetResponseCode;

protected:
    // The protocol's opening steps (greeting, login); nothing here.
    virtual void OpenSession() {}
    // The protocol's closing steps (QUIT); nothing here.
    virtual void CloseSession() {}
    // The reply code of ALine, 0 when it carries none; here only what an
    // OnGetResponseCode handler gives. Overrides call this first and keep a
    // non-zero result.
    virtual int ParseResponseCode(const std::string& ALine);
    // SendCommand, then WaitResponse.
    virtual void InternalSendCommandSync(const std::string& ACommand,
                                         const TqmResponseCodes& ACodes);
    // The character set AText is written in; here CharSet.
    virtual std::string GetWriteCharSet(std::string_view AText);
    // The character set of the reply in AStream; here CharSet.
    virtual std::string GetReadCharSet(TStream& AStream);
    // The most bytes of a block whose size nobody announced; here MaxResponseSize.
    virtual int64_t GetMaxBlockSize() { return FMaxResponseSize; }

    void InternalOpen() override;
    void InternalClose(bool ANotifyPeer) override;
    void CleanUp() override;

    // Raises OnSendCommand.
    virtual void DoSendCommand(const std::string& AText);
    // Raises OnReceiveResponse.
    virtual void DoReceiveResponse(TStrings& AList);
    // Raises OnProgress.
    virtual void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes);
    // Raises OnGetResponseCode.
    virtual void DoGetResponseCode(const std::string& AResponse, int& AResponseCode);
    // A phase that begins during a transfer brings a progress report.
    void DoPhase(TqmPhase APhase) override;

    // ACodes accepts ACode.
    static bool IsAcceptedCode(int ACode, const TqmResponseCodes& ACodes);
    // The index of the first line from AStartIndex with an accepted code; -1 when none.
    int FindResponseLine(int AStartIndex, const TqmResponseCodes& ACodes);
    // As above, up to (not including) AEndIndex.
    int FindResponseLine(int AStartIndex, int AEndIndex, const TqmResponseCodes& ACodes);
    // FindResponseLine from AStartIndex, reading on while no line is accepted.
    int WaitingResponse(int AStartIndex, const TqmResponseCodes& ACodes);
    // The last line of Response is one the last read left open.
    bool OpenLineInResponse() const;
    // One read appended to Response; true when the data ended inside a line.
    bool ReadResponseChunk(bool AAppendToLast);
    // Runs AStep, which reads one reply, with the bounds of WaitResponse
    // (MaxResponseSize, TimeOut).
    void RunReplyBounded(const std::function<void()>& AStep);
    // The next reply of a pipelined group into Response, without the
    // OnReceiveResponse event; lines a read brought beyond it wait for the
    // next one. Returns its code. Clear PipelinedLines before a group.
    int ReadPipelinedLines();
    // The lines read beyond the reply under way in a pipelined group.
    TStringList& PipelinedLines() { return FPipelinedLines; }
    // AText with CRLF unless it is empty or already ends with a line feed.
    static std::string TerminateLine(const std::string& AText);
    // Appends AText to AStream in GetWriteCharSet's character set.
    void WriteTranslated(TMemoryStream& AStream, const std::string& AText);
    // The lines of Response joined by CRLF, trimmed.
    std::string ResponseText() const;
    // EqmTcpClientError with ResponseText, cut at 512 characters, and ACode.
    [[noreturn]] void RaiseResponseError(int ACode);
    // AText without the blanks and control characters at both ends.
    static std::string TrimText(std::string_view AText);
    // For replies that carry counted bytes (IMAP literals), read by the
    // protocol itself: ARead runs timed as a reply, and after 64 KiB as a
    // transfer, like WaitResponse; a time-out closes the connection.
    void RunReplyExchange(const std::function<void()>& ARead);
    // One read of the bytes as they came into AData, counted for the exchange.
    void ReadRawChunk(TStream& AData);
    // Closes the connection after a failure, without the closing command.
    void DropConnection();

private:
    // Reply lines a pipelined read brought ahead of their turn.
    TStringList FPipelinedLines;
    // What bounds the exchange being run: the most bytes it may read, and
    // whether it is timed as a transfer (LowSpeedLimit) or as a reply (whole
    // within TimeOut, until it is longer than 64 KiB).
    struct TExchangeBound {
        int64_t MaxBytes = 0; // 0: no limit
        int ErrorCode = 0;
        const char* ErrorText = nullptr;
        bool Transfer = false;
        int64_t Read = 0;
    };
    // Runs AStep under ABound. A time-out, a too slow transfer or a limit
    // passed closes the connection before the error goes on.
    void RunBounded(const TExchangeBound& ABound, const std::function<void()>& AStep);
    void ApplyWaitBound();
    // Counts ACount bytes read for the exchange; past 64 KiB a reply is
    // timed as a transfer.
    void CountRead(int64_t ACount);
    // Raises the exchange's limit error, closing the connection, once more
    // than its most bytes were read without an end.
    void CheckReadLimit();
    // Runs ARead, which reads a block, as a transfer with progress against
    // ATotalBytes, AInitialBytes of it read already, bounded as a block.
    void RunBlockTransfer(int64_t AInitialBytes, int64_t ATotalBytes,
                          const std::function<void()>& ARead);
    // A transfer's progress range: the connection's counts from AInitialBytes,
    // against ATotalBytes (none when 0), hooked to the connection and reported
    // on a timer. A range that is held open (FProgressHeld) outlives the block
    // calls inside it; they only restart the connection's count.
    void BeginTransferProgress(int64_t AInitialBytes, int64_t ATotalBytes, bool ASending);
    // AComplete: the transfer is done, the total is reported.
    void EndTransferProgress(bool AComplete);
    // A report when the figure moved, or whenever AAlways.
    void ReportProgress(bool AAlways);
    // The bytes done as the peer has them: for a send, what its TCP has
    // acknowledged, scaled to the total (which counts characters before
    // dot-stuffing and conversion).
    int64_t TransferredBytes();
    // Around a block whose last reply confirms it: progress is held at its
    // end until that reply, and a Close in between is a Stop.
    void BeginConfirmedBlock();
    void EndConfirmedBlock(bool AComplete);
    // Waits for the reply that confirms a block; after a Stop, what had
    // arrived decides.
    void AwaitBlockReply(const TqmResponseCodes& ACodes);
    // Decides a block's reply from the lines read and what a Close found
    // waiting in the socket (FLateReply); raises when it is not accepted.
    void TakeLateReply(const TqmResponseCodes& ACodes);

    std::string FUserName;
    std::string FPassword;
    std::string FAuthorization;
    std::string FCharSet;
    int64_t FMaxResponseSize = 1 << 20;
    int FLowSpeedLimit = 1024;
    TExchangeBound FBound;
    TStringList FResponse;
    int FLastResponseCode = 0;
    // The last read ended inside a line: the next one continues it.
    bool FLineOpen = false;
    // The last read ended with a CR: an LF opening the next one, also in the
    // next reply, is its pair.
    bool FReadEndedWithCR = false;
    // With a CharSet: the bytes of a line that the last read cut, converted
    // once the line is whole.
    std::string FUnfinishedLine;
    // What OnSendCommand shows for the next command, when it is a secret.
    std::optional<std::string> FShownCommand;
    TqmProgressMeter FMeter;
    bool FProgressOpen = false;
    bool FProgressHeld = false;
    bool FProgressSending = false;
    // The bytes a sent block took on the wire, once all are written; -1 before.
    int64_t FWireBytes = -1;
    unsigned FProgressTimer = 0;
    // The reply to a sent block is awaited; a Close then keeps what arrived.
    bool FAwaitingBlockReply = false;
    std::optional<std::string> FLateReply;
};

// The base of the mail clients: SASL settings, the message component the client sends or fills, and
// the NTLM and XOAUTH2 logins.
class TqmCustomMail : public TqmTcpCommandClient {
public:
    explicit TqmCustomMail(TComponent* AOwner = nullptr);
    ~TqmCustomMail() override;

    bool UseSasl() const { return FUseSasl; }
    void SetUseSasl(bool AValue) { SetProperty(FUseSasl, AValue); }
    bool SaslOnly() const { return FSaslOnly; }
    void SetSaslOnly(bool AValue) { SetProperty(FSaslOnly, AValue); }
    // The SASL mechanism to log in with; empty: the strongest one offered.
    const std::string& SaslMechanism() const { return FSaslMechanism; }
    void SetSaslMechanism(const std::string& AValue) { SetProperty(FSaslMechanism, AValue); }
    // PLAIN and LOGIN may be chosen without TLS (they always may with it).
    bool AllowPlainTextAuth() const { return FAllowPlainTextAuth; }
    void SetAllowPlainTextAuth(bool AValue) { SetProperty(FAllowPlainTextAuth, AValue); }
    // Not owned; cleared when the message component goes away.
    TqmMailMessage* MailMessage() const { return FMailMessage; }
    void SetMailMessage(TqmMailMessage* AValue);

    // A non-empty token also turns UseSasl on (except while loading).
    void SetAuthorization(const std::string& AValue) override;

    // The SASL XOAUTH2 initial response: base64 of "user=" UserName, 01h,
    // "auth=Bearer " Authorization (no second "Bearer " when the token
    // has one), 01h 01h, in one line.
    std::string GetOAuthToken();

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    // The NTLM exchange once the server has taken "AUTH NTLM": each token
    // goes out in base64 and must be answered with AContinueCodes, its reply
    // carrying the next challenge from AChallengeOffset on; the last token
    // must be answered with ADoneCodes.
    void NtlmExchange(const TqmResponseCodes& AContinueCodes, const TqmResponseCodes& ADoneCodes,
                      size_t AChallengeOffset);

    // What the mechanisms log in with: the credentials, the token and the server.
    TqmSaslCredentials SaslCredentials() const;
    // The connection runs over TLS.
    bool IsTlsActive();
    // The mechanism SaslMechanism, UseSasl and AllowPlainTextAuth pick from
    // AOffered; empty when none fits.
    std::string ChooseMechanism(const TStrings& AOffered);
    // The mechanism of that name with SaslCredentials; nullptr when unknown.
    virtual std::unique_ptr<TqmSaslMechanism> CreateMechanism(const std::string& AName);
    // The login with AMechanism: "AUTH name" (with the initial response in
    // base64 when AInitialResponse and the mechanism has one), then every
    // reply with AContinueCodes carries a challenge in base64 from
    // AChallengeOffset on, answered in base64, until a reply with ADoneCodes.
    // Every answer shows as SSecretMask. A challenge the mechanism refuses
    // cancels the exchange with "*"; the mechanism's failure detail joins the
    // text of a refusal.
    void SaslExchange(TqmSaslMechanism& AMechanism, const TqmResponseCodes& AContinueCodes,
                      const TqmResponseCodes& ADoneCodes, size_t AChallengeOffset,
                      bool AInitialResponse);

private:
    // The rest of SaslExchange once the AUTH command's reply is in Response.
    void SaslContinue(TqmSaslMechanism& AMechanism, const TqmResponseCodes& AContinueCodes,
                      const TqmResponseCodes& ADoneCodes, size_t AChallengeOffset);

    bool FUseSasl = false;
    bool FSaslOnly = false;
    std::string FSaslMechanism;
    bool FAllowPlainTextAuth = false;
    TqmMailMessage* FMailMessage = nullptr;
};

} // namespace qm
