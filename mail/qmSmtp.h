#pragma once
// The SMTP client: greeting, EHLO/HELO with the extension list, STARTTLS,
// SASL login (the strongest mechanism offered, or the one chosen), MAIL FROM / RCPT TO / DATA with
// refused recipients collected on request, and the header fix-up of every
// message it sends.

#include "mail/qmTcpCommandClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TqmMailMessage;

constexpr int cSmtpDataEmpty = -200;
constexpr int cSmtpRecipientsEmpty = -201;
constexpr int cSmtpRecipientsFailed = -202;
inline constexpr const char* SSmtpDataEmpty = "The data list is empty";
inline constexpr const char* SSmtpRecipientsEmpty = "The recipient list is empty";
inline constexpr const char* SSmtpRecipientsFailed =
    "There are recipients that failed to receive the message";
inline constexpr const char* SDefaultMailAgent = "Norvane Internet Suite";

class EqmSmtpError : public EqmTcpClientError {
public:
    using EqmTcpClientError::EqmTcpClientError;
};

// A recipient the server refused.
class TqmFailedRecipient {
public:
    TqmFailedRecipient(std::string AEmail, std::string AErrorText, int AErrorCode)
        : ErrorText(std::move(AErrorText)), Email(std::move(AEmail)), ErrorCode(AErrorCode) {}

    // The server's reply text.
    std::string ErrorText;
    // The recipient line as it stood in the list.
    std::string Email;
    // The reply code of the refusal.
    int ErrorCode;
};

class TqmFailedRecipientList {
public:
    void Add(std::unique_ptr<TqmFailedRecipient> AItem) { FItems.push_back(std::move(AItem)); }
    void Clear() { FItems.clear(); }
    int Count() const { return int(FItems.size()); }
    TqmFailedRecipient& Items(int AIndex) const { return *FItems.at(size_t(AIndex)); }
    TqmFailedRecipient& operator[](int AIndex) const { return Items(AIndex); }

private:
    std::vector<std::unique_ptr<TqmFailedRecipient>> FItems;
};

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
    bool SkipFailedRecipients() const { return FSkipFailedRecipients; }
    void SetSkipFailedRecipients(bool AValue) { SetProperty(FSkipFailedRecipients, AValue); }

    // From the last hello: the extension lines, the SASL mechanisms offered
    // (each once) and the SIZE limit (0: none announced).
    const TStrings& Extensions() const { return FExtensions; }
    const TStrings& AuthMethods() const { return FAuthMethods; }
    int64_t MaxMessageSize() const { return FMaxMessageSize; }
    // The recipients refused during the last SendRecipients.
    const TqmFailedRecipientList& FailedRecipients() const { return FFailedRecipients; }

    // Greeting, hello, STARTTLS and authentication.
    virtual void Login();
    virtual void SendMailFrom(const std::string& AFrom);
    virtual void SendRecipients(const TStrings& ARecipients);
    virtual void SendData(const TStrings& ALines);
    // DATA with ALines and then the rest of ARest (nullptr: none) as one text.
    void SendData(const TStrings& ALines, TStream* ARest);
    // QUIT; never raises for socket, reply or security layer errors.
    virtual void Quit();
    virtual void Reset();
    virtual void Noop();
    // One transaction; ALines get the header fix-up in place.
    virtual void SendMail(const std::string& AFrom, TStrings& ALines, const TStrings& ARecipients);
    virtual std::string GetMessageID();

    void SendEhlo(const TqmResponseCodes& ACodes);
    void SendHelo(const TqmResponseCodes& ACodes);
    std::string GetHostName() const;

protected:
    int GetDefaultPort() const override { return 25; }
    // Submission (587) upgrades with STARTTLS as port 25 does.
    bool IsExplicitTlsPort(int APort) const override;
    void CleanUp() override;
    void StartTls() override;
    int ParseResponseCode(const std::string& ALine) override;

    void ParseExtensions();
    void ParseAuthMethods();
    void ParseMaxMessageSize();
    void Authenticate();
    // The plain login (AUTH LOGIN), when SASL is off.
    void AuthLogin();
    // Adds X-Mailer and Message-ID where missing, removes every Bcc field.
    void FixHeader(TStrings& ALines);
    // SendMail whose text goes on after ALines with the rest of ABody
    // (nullptr: none); ALines hold at least the header.
    void SendMailText(const std::string& AFrom, TStrings& ALines, TStream* ABody,
                      const TStrings& ARecipients);

private:
    void ClearHelloState();

    bool FUseEHLO = true;
    std::string FMailAgent = SDefaultMailAgent;
    std::string FHostName;
    bool FSkipFailedRecipients = false;
    TStringList FExtensions;
    TStringList FAuthMethods;
    TqmFailedRecipientList FFailedRecipients;
    int64_t FMaxMessageSize = 0;
};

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
    void OpenSession() override { Login(); }
    void CloseSession() override { Quit(); }
    void SendKeepAlive() override { Noop(); }
    void CleanUp() override;

private:
    std::string FMailFrom;
    TStringList FMailToList;
    TStringList FMailData;
};
