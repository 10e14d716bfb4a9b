#pragma once
// The SMTP client: greeting, EHLO/HELO with the extension list, STARTTLS,
// SASL login (the strongest mechanism offered, or the one chosen), MAIL FROM / RCPT TO / DATA with
// refused recipients collected on request, and the header fix-up of every
// message it sends. PIPELINING, SIZE, 8BITMIME, SMTPUTF8, DSN, CHUNKING, BINARYMIME
// and enhanced status codes are used where the server offers them.

#include "postgauge/mail/qmTcpCommandClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class TqmMailMessage;

// Send found no message lines to send.
constexpr int cSmtpDataEmpty = -200;
// The recipient list is empty.
constexpr int cSmtpRecipientsEmpty = -201;
// The server refused every recipient, or one while SkipFailedRecipients is off.
constexpr int cSmtpRecipientsFailed = -202;
// The text of cSmtpDataEmpty.
inline constexpr const char* SSmtpDataEmpty = "The data list is empty";
// The text of cSmtpRecipientsEmpty.
inline constexpr const char* SSmtpRecipientsEmpty = "The recipient list is empty";
// The text of cSmtpRecipientsFailed.
inline constexpr const char* SSmtpRecipientsFailed =
    "There are recipients that failed to receive the message";
// The MailAgent of a new client.
inline constexpr const char* SDefaultMailAgent = "Norvane Internet Suite";
// Refused before MAIL FROM: the message is over the server's SIZE limit.
constexpr int cSmtpMessageTooLarge = -203;
// The text of cSmtpMessageTooLarge.
inline constexpr const char* SSmtpMessageTooLarge =
    "The message is larger than the server accepts (SIZE %d)";
// Refused before MAIL FROM: an address or the header needs SMTPUTF8, which
// the server does not offer.
constexpr int cSmtpUtf8Unsupported = -204;
// The text of cSmtpUtf8Unsupported.
inline constexpr const char* SSmtpUtf8Unsupported =
    "The message needs SMTPUTF8 (a non-ASCII address or header), which the server does not offer";
// A DSN setting that RFC 3461 does not know.
constexpr int cSmtpInvalidDsn = -205;
// The text of cSmtpInvalidDsn.
inline constexpr const char* SSmtpInvalidDsn =
    "DsnNotify takes NEVER or any of SUCCESS, FAILURE and DELAY";
// Refused before MAIL FROM: 8-bit data for a server without 8BITMIME that
// could not be re-encoded.
constexpr int cSmtp8BitUnsupported = -206;
// The text of cSmtp8BitUnsupported.
inline constexpr const char* SSmtp8BitUnsupported =
    "The message holds 8-bit data and the server does not offer 8BITMIME";

// Refused before MAIL FROM: binary parts for a server without CHUNKING and
// BINARYMIME, over which they cannot go byte-exact.
constexpr int cSmtpBinaryUnsupported = -207;
// The text of cSmtpBinaryUnsupported.
inline constexpr const char* SSmtpBinaryUnsupported =
    "The message holds binary parts and the server does not offer BINARYMIME";
// The default most bytes of one BDAT chunk of a binary message.
constexpr int64_t cDefaultChunkSize = 1 << 20;

// An SMTP error the client raises itself (the cSmtp codes); a refusing reply raises
// EqmTcpClientError with its code and text.
class EqmSmtpError : public EqmTcpClientError {
public:
    using EqmTcpClientError::EqmTcpClientError;
};

// A recipient the server refused.
class TqmFailedRecipient {
public:
    // The refusal of AEmail: AErrorText and AErrorCode of the reply, AEnhancedCode when it had one.
    TqmFailedRecipient(std::string AEmail, std::string AErrorText, int AErrorCode,
                       std::string AEnhancedCode = {})
        : ErrorText(std::move(AErrorText)), Email(std::move(AEmail)), ErrorCode(AErrorCode),
          EnhancedCode(std::move(AEnhancedCode)) {}

    // The server's reply text.
    std::string ErrorText;
    // The recipient line as it stood in the list.
    std::string Email;
    // The reply code of the refusal.
    int ErrorCode;
    // Its enhanced status code ("5.1.1"), empty when the reply had none.
    std::string EnhancedCode;
};

// The server's answer to one RCPT TO.
struct TqmRecipientResult {
    // The recipient line as it stood in the list.
    std::string Address;
    // The server accepted the recipient.
    bool Accepted = false;
    // The reply code.
    int Code = 0;
    // The enhanced status code ("2.1.5"); empty when the reply had none.
    std::string EnhancedCode;
    // The reply text.
    std::string Text;
};

// The answer to one RCPT TO.
using TqmRecipientResultEvent =
    std::function<void(TComponent* Sender, const TqmRecipientResult& AResult)>;

// What a delivery status notification returns of the message.
enum TqmDsnReturn { drDefault, drFull, drHeaders };

// The recipients the server refused; it owns them.
class TqmFailedRecipientList {
public:
    // Takes ownership of AItem.
    void Add(std::unique_ptr<TqmFailedRecipient> AItem) { FItems.push_back(std::move(AItem)); }
    // Deletes every item.
    void Clear() { FItems.clear(); }
    // The number of items.
    int Count() const { return int(FItems.size()); }
    // The item at AIndex; raises std::out_of_range outside 0..Count()-1.
    TqmFailedRecipient& Items(int AIndex) const { return *FItems.at(size_t(AIndex)); }
    TqmFailedRecipient& operator[](int AIndex) const { return Items(AIndex); }

private:
    std::vector<std::unique_ptr<TqmFailedRecipient>> FItems;
};

// The SMTP client without the message: the session (greeting, EHLO/HELO, STARTTLS, authentication)
// and the commands of a transaction. A refusing reply raises EqmTcpClientError with its code; the
// client's own refusals raise EqmSmtpError.
class TqmCustomSmtp : public TqmCustomMail {
public:
    explicit TqmCustomSmtp(TComponent* AOwner = nullptr);
    ~TqmCustomSmtp() override;

    // Greet with EHLO and authenticate; false: HELO and no authentication.
    bool UseEHLO() const { return FUseEHLO; }
    void SetUseEHLO(bool AValue) { SetProperty(FUseEHLO, AValue); }
    // The X-Mailer of messages that have none; empty: none is added.
    const std::string& MailAgent() const { return FMailAgent; }
    void SetMailAgent(const std::string& AValue) { SetProperty(FMailAgent, AValue); }
    // Announced in EHLO/HELO and used in Message-IDs; blank: the local host name.
    const std::string& HostName() const { return FHostName; }
    void SetHostName(const std::string& AValue) { SetProperty(FHostName, AValue); }
    // Go on with the rest when the server refuses a recipient; the refused ones are then in
    // FailedRecipients.
    bool SkipFailedRecipients() const { return FSkipFailedRecipients; }
    void SetSkipFailedRecipients(bool AValue) { SetProperty(FSkipFailedRecipients, AValue); }
    // Delivery status notifications, asked for only where the server offers
    // DSN: NOTIFY ("NEVER", or any of "SUCCESS", "FAILURE", "DELAY" joined by
    // commas; empty: the server's default), RET and ENVID. ORCPT goes with
    // every recipient once any of them is set.
    const std::string& DsnNotify() const { return FDsnNotify; }
    void SetDsnNotify(const std::string& AValue) { SetProperty(FDsnNotify, AValue); }
    TqmDsnReturn DsnReturn() const { return FDsnReturn; }
    void SetDsnReturn(TqmDsnReturn AValue) { SetProperty(FDsnReturn, AValue); }
    // The most bytes of one BDAT chunk when a message with binary parts goes
    // with BINARYMIME; a longer message goes as several chunks.
    int64_t ChunkSize() const { return FChunkSize; }
    void SetChunkSize(int64_t AValue) { SetProperty(FChunkSize, AValue); }
    const std::string& DsnEnvelopeId() const { return FDsnEnvelopeId; }
    void SetDsnEnvelopeId(const std::string& AValue) { SetProperty(FDsnEnvelopeId, AValue); }

    // From the last hello: the extension lines, the SASL mechanisms offered
    // (each once) and the SIZE limit (0: none announced).
    const TStrings& Extensions() const { return FExtensions; }
    // The SASL mechanisms the last hello offered, each once.
    const TStrings& AuthMethods() const { return FAuthMethods; }
    // The SIZE limit of the last hello; 0 when none was announced.
    int64_t MaxMessageSize() const { return FMaxMessageSize; }
    // The last hello listed AKeyword (any case) as an extension.
    bool HasExtension(const std::string& AKeyword) const;
    // The recipients refused during the last SendRecipients.
    const TqmFailedRecipientList& FailedRecipients() const { return FFailedRecipients; }
    // The Message-ID and the size in bytes (as SIZE counts them) of the last
    // message sent, or tried.
    const std::string& LastMessageID() const { return FLastMessageID; }
    // Its size in bytes, as SIZE counts them.
    int64_t LastMessageSize() const { return FLastMessageSize; }
    // The enhanced status code ("2.1.5") of the last reply; empty when it had none.
    const std::string& LastEnhancedCode() const { return FLastEnhancedCode; }

    // Raised for every RCPT TO, accepted or refused.
    TqmRecipientResultEvent OnRecipientResult;

    // Greeting, hello, STARTTLS and authentication.
    virtual void Login();
    // MAIL FROM:<AFrom> with the parameters the server offers (SIZE, BODY, SMTPUTF8, DSN); a
    // refusal raises.
    virtual void SendMailFrom(const std::string& AFrom);
    // RCPT TO for each of ARecipients, raising OnRecipientResult for each; raises
    // cSmtpRecipientsEmpty for none and cSmtpRecipientsFailed when none is accepted (or, with
    // SkipFailedRecipients off, at the first refusal).
    virtual void SendRecipients(const TStrings& ARecipients);
    // DATA with ALines, dot-stuffed, or BDAT chunks when the message needs them; a refusal raises.
    virtual void SendData(const TStrings& ALines);
    // DATA with ALines and then the rest of ARest (nullptr: none) as one text.
    void SendData(const TStrings& ALines, TStream* ARest);
    // QUIT; never raises for socket, reply or security layer errors.
    virtual void Quit();
    // RSET: ends the transaction under way.
    virtual void Reset();
    // NOOP.
    virtual void Noop();
    // One transaction; ALines get the header fix-up in place.
    virtual void SendMail(const std::string& AFrom, TStrings& ALines, const TStrings& ARecipients);
    // A new Message-ID under GetHostName.
    virtual std::string GetMessageID();

    // EHLO, taking the extension list from the reply; a reply outside ACodes raises.
    void SendEhlo(const TqmResponseCodes& ACodes);
    // HELO; a reply outside ACodes raises.
    void SendHelo(const TqmResponseCodes& ACodes);
    // HostName, or the local host name when it is blank.
    std::string GetHostName() const;

protected:
    int GetDefaultPort() const override { return 25; }
    // Submission (587) upgrades with STARTTLS as port 25 does.
    bool IsExplicitTlsPort(int APort) const override;
    void CleanUp() override;
    void StartTls() override;
    int ParseResponseCode(const std::string& ALine) override;
    // Keeps the reply's enhanced status code.
    void WaitResponse(const TqmResponseCodes& ACodes) override;
    // Raises OnRecipientResult.
    virtual void DoRecipientResult(const TqmRecipientResult& AResult);

    // Takes Extensions from the last EHLO reply.
    void ParseExtensions();
    // Takes AuthMethods from the AUTH lines of Extensions.
    void ParseAuthMethods();
    // Takes MaxMessageSize from the SIZE line of Extensions.
    void ParseMaxMessageSize();
    // Logs in when credentials are set and the server offers AUTH: with UseSasl through the
    // strongest mechanism offered (or the one chosen), else AUTH LOGIN; raises when the login
    // fails.
    void Authenticate();
    // The plain login (AUTH LOGIN), when SASL is off.
    void AuthLogin();
    // Adds X-Mailer and Message-ID where missing, removes every Bcc field.
    void FixHeader(TStrings& ALines);
    // CHUNKING and BINARYMIME: binary parts can go byte-exact.
    bool OffersBinaryMime() const;
    // SendMail whose text goes on after ALines with the rest of ABody
    // (nullptr: none); ALines hold at least the header.
    void SendMailText(const std::string& AFrom, TStrings& ALines, TStream* ABody,
                      const TStrings& ARecipients);

private:
    // What a message asks of the transaction, found before MAIL FROM.
    struct TEnvelope;

    void ClearHelloState();
    TEnvelope PrepareEnvelope(const std::string& AFrom, const TStrings& ALines, TStream* ABody,
                              const TStrings& ARecipients);
    std::string MailFromCommand(const TEnvelope& AEnvelope) const;
    std::string RecipientCommand(const TEnvelope& AEnvelope, int AIndex) const;
    // MAIL FROM, every RCPT TO and DATA in one write, then their replies in order.
    // AWithData: DATA too, and its reply is the group's last.
    void SendPipelinedEnvelope(const TEnvelope& AEnvelope, const TStrings& ARecipients,
                               bool AWithData);
    // The next reply of a pipelined group into Response; lines a read
    // brought beyond it wait for the next one. Returns its code.
    int ReadPipelinedReply();
    // One recipient's reply: the event, and a refusal collected when ACollect.
    void RecipientReplied(const std::string& ARecipient, bool AAccepted, int ACode,
                          const std::string& AText, bool ACollect);
    void SendMessageText(const TStrings& ALines, TStream* ARest);
    // The message as one BDAT chunk (CHUNKING), with DATA's progress and Stop.
    void SendChunk(const TStrings& ALines, TStream* ARest);
    // A message with binary parts, byte-exact, as BDAT chunks of ChunkSize
    // (BINARYMIME).
    void SendBinaryChunks(const TStrings& ALines, TStream* ARest);
    void ResetQuietly();
    // The server closed the connection while it was idle (its time-out, or
    // a 421 and the close): the next message goes over a new one, as it
    // does when the connection of an earlier session is gone.
    bool ServerHasClosed();
    void ReopenIfClosedByServer();
    void CheckDsnNotify() const;

    bool FUseEHLO = true;
    std::string FMailAgent = SDefaultMailAgent;
    std::string FHostName;
    bool FSkipFailedRecipients = false;
    TStringList FExtensions;
    TStringList FAuthMethods;
    TqmFailedRecipientList FFailedRecipients;
    int64_t FMaxMessageSize = 0;
    std::string FDsnNotify;
    TqmDsnReturn FDsnReturn = drDefault;
    std::string FDsnEnvelopeId;
    int64_t FChunkSize = cDefaultChunkSize;
    std::string FLastEnhancedCode;
    std::string FLastMessageID;
    int64_t FLastMessageSize = 0;
    // A transaction ended half way: RSET comes before the next MAIL FROM.
    bool FNeedsReset = false;
    // A session was opened: a connection lost since is reopened for the next message.
    bool FLoggedIn = false;
};

// The SMTP client component: sends a message, MailData lines or a message text to the server, with
// the header fix-up (X-Mailer and Message-ID added where missing, Bcc removed).
class TqmSmtp : public TqmCustomSmtp {
public:
    explicit TqmSmtp(TComponent* AOwner = nullptr);
    ~TqmSmtp() override;

    // Sender for Send; empty: the message's From.
    const std::string& MailFrom() const { return FMailFrom; }
    void SetMailFrom(const std::string& AValue) { SetProperty(FMailFrom, AValue); }
    // Recipients for Send; empty: To, Cc and Bcc of the message.
    TStrings& MailToList() { return FMailToList; }
    void SetMailToList(const TStrings& AValue) { FMailToList.Assign(AValue); }
    // Raw message lines; when not empty Send transmits them instead of a message.
    TStrings& MailData() { return FMailData; }
    void SetMailData(const TStrings& AValue) { FMailData.Assign(AValue); }

    // Sends AMessage (may be nullptr when MailData is used) to the recipients.
    void Send(TqmMailMessage* AMessage);
    // Sends the message text in AMessage from its position to its end, as
    // Send sends MailData: the envelope is MailFrom and MailToList (nothing
    // is taken from the text), the header gets the same fix-up (X-Mailer and
    // Message-ID added where missing, every Bcc removed), and the errors are
    // Send's; a text with nothing left raises "The data list is empty"
    // before any command. Only the header is held in memory: the body goes
    // from the stream to the server in blocks. The stream must be able to
    // seek back (a file or a memory stream), since the header is read ahead.
    void SendStream(TStream& AMessage);

protected:
    // For a server without 8BITMIME: the 8-bit parts of AMessage are
    // re-encoded, quoted-printable for text and base64 for the rest.
    virtual void SevenBitEncode(TqmMailMessage& AMessage);
    void OpenSession() override { Login(); }
    void CloseSession() override { Quit(); }
    void SendKeepAlive() override { Noop(); }
    void CleanUp() override;

private:
    std::string FMailFrom;
    TStringList FMailToList;
    TStringList FMailData;
};

} // namespace qm
