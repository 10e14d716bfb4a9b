#pragma once
// The POP3 client: greeting with its APOP time stamp, STLS, login with
// USER/PASS or SASL (XOAUTH2, NTLM, CRAM-MD5, APOP), STAT, LIST, RETR into a
// message with progress against its size, NOOP and QUIT.

#include "mail/qmTcpCommandClient.h"

#include <cstdint>
#include <string>

class TqmMailMessage;

// POP3 replies carry no numbers; their status indicators map to these codes.
constexpr int cPop3BlockEnd = 1;  // the line "." ending a multi-line reply
constexpr int cPop3Ok = 10;       // "+OK"
constexpr int cPop3Error = 20;    // "-ERR"
constexpr int cPop3Continue = 30; // "+ ": a SASL continuation

// A STAT or LIST reply without its numbers is an error, not an empty mailbox.
constexpr int cInvalidStatReply = -501;
inline constexpr const char* SInvalidStatReply =
    "The server's STAT reply holds no message count and size";
constexpr int cInvalidListReply = -502;
inline constexpr const char* SInvalidListReply = "The server's LIST reply holds no message size";

class TqmPop3 : public TqmCustomMail {
public:
    explicit TqmPop3(TComponent* AOwner = nullptr);
    ~TqmPop3() override;

    // The number of messages; sends STAT first when none was parsed since the
    // session opened. -1 when the STAT reply did not parse.
    int MessageCount() { return GetMessageCount(); }
    int GetMessageCount();
    // The mailbox size in octets from the last STAT; -1 before one parsed.
    int64_t MailboxSize() const { return FMailboxSize; }
    // The message number the last RETR or LIST sent.
    int MessageIndex() const { return FMessageIndex; }
    // The APOP time stamp of the last greeting, brackets included.
    const std::string& TimeStamp() const { return FTimeStamp; }

    // The most bytes a retrieved message may take when its size is not known
    // (no LIST before RETR); a listed size bounds it otherwise. 0: no limit.
    int64_t MaxMessageSize() const { return FMaxMessageSize; }
    void SetMaxMessageSize(int64_t AValue) { SetProperty(FMaxMessageSize, AValue); }

    // STAT. A reply without a count and a size (words after them may follow)
    // raises cInvalidStatReply; the statistics then stay -1.
    void ReadStatistics();
    // LIST AIndex. A reply without a size raises cInvalidListReply.
    int64_t GetMessageSize(int AIndex);
    // RETR AIndex into AMessage's source (may be nullptr: the lines stay in
    // Response). With an OnProgress handler, a LIST first gives the total.
    void Retrieve(int AIndex, TqmMailMessage* AMessage);
    void Noop();
    // QUIT; never raises for socket, reply or security layer errors.
    void Quit();

protected:
    int GetDefaultPort() const override { return 110; }
    void SendKeepAlive() override { Noop(); }
    void StartTls() override;
    void OpenSession() override;
    void CloseSession() override { Quit(); }
    int ParseResponseCode(const std::string& ALine) override;
    int64_t GetMaxBlockSize() override { return FMaxMessageSize; }

    // The opening steps before the login: statistics reset, the greeting and
    // its time stamp, STLS when the TLS mode asks for it.
    void ReadGreeting();
    void LoginSasl();
    void LoginApop();
    void AuthCramMD5();
    void AuthNtlm();
    void ParseTimeStamp();
    // Lower-case hex MD5 of TimeStamp and Password; empty without a time stamp.
    std::string GetApopDigest();
    void ResetStatistics();

private:
    void LoginUserPass();
    // Raises the SaslOnly refusal, or falls back to APOP.
    void LoginApopUnlessSaslOnly();

    int FMessageCount = -1;
    int64_t FMailboxSize = -1;
    int64_t FMaxMessageSize = 128 << 20;
    int FMessageIndex = -1;
    std::string FTimeStamp;
};
