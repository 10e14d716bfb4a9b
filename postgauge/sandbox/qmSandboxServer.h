#pragma once
// A loopback SMTP and POP3 server for trying the suite without a mail server.
//
//   TqmSandboxServer sandbox;
//   sandbox.SetUserName("user");
//   sandbox.SetPassword("secret");
//   sandbox.Start();                  // binds 127.0.0.1 and ::1, returns at once
//   smtp.SetPort(sandbox.SmtpPort()); // talk to it from this thread
//   ...
//   sandbox.Stop();
//
// Serving runs on background threads, so a synchronous client on the caller's
// thread can talk to it. Every message accepted over SMTP is delivered to a
// Maildir and served over POP3 in arrival order. Settings are read by Start; a
// change while the server runs takes effect at the next Start.

#include "postgauge/core/qmExceptions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// A failure to start the server (a port in use, an unusable Maildir).
class EqmSandboxError : public EqmError {
public:
    using EqmError::EqmError;
};

// The loopback SMTP and POP3 server (see the file's description); PostGauge::Sandbox.
class TqmSandboxServer {
public:
    TqmSandboxServer();
    ~TqmSandboxServer();
    TqmSandboxServer(const TqmSandboxServer&) = delete;
    TqmSandboxServer& operator=(const TqmSandboxServer&) = delete;

    // The ports to bind (0: a free port). While the server runs these return the
    // ports actually bound.
    int SmtpPort() const;
    void SetSmtpPort(int value) { FSmtpPort = value; }
    int Pop3Port() const;
    void SetPop3Port(int value) { FPop3Port = value; }

    // The one account. With no user name SMTP takes mail without AUTH (and does
    // not offer it) and every POP3 login is refused; with one, SMTP asks for AUTH
    // before MAIL and POP3 serves the mailbox to this account only.
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& value) { FUserName = value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }

    // The Maildir that holds the messages; empty: a private temporary one that
    // Stop removes.
    const std::string& Maildir() const { return FMaildir; }
    void SetMaildir(const std::string& value) { FMaildir = value; }

    // Offer STARTTLS (SMTP) and STLS (POP3) with a self-signed certificate for
    // localhost made at Start.
    bool UseTLS() const { return FUseTLS; }
    void SetUseTLS(bool value) { FUseTLS = value; }

    // Slows every session's reads and replies to this rate (0: no limit).
    int64_t BitsPerSec() const { return FBitsPerSec; }
    void SetBitsPerSec(int64_t value) { FBitsPerSec = value; }

    // The largest message SMTP accepts, announced with SIZE (0: no limit).
    int64_t MaxMessageSize() const { return FMaxMessageSize; }
    void SetMaxMessageSize(int64_t value) { FMaxMessageSize = value; }

    // Idle time in milliseconds after which a silent session is dropped (0: never).
    int TimeOut() const { return FTimeOut; }
    void SetTimeOut(int value) { FTimeOut = value; }

    // The most sessions served at once (SMTP and POP3 together); a client
    // beyond them is told so ("421 4.3.2 Too many connections", or "-ERR" for
    // POP3) and let go.
    int MaxSessions() const { return FMaxSessions; }
    void SetMaxSessions(int value) { FMaxSessions = value; }

    // One line per finished session (never a password). Read by Start; raised
    // on a serving thread, one line at a time.
    std::function<void(const std::string& ALine)> OnLog;

    // Binds the listeners and starts serving; raises EqmSandboxError when a port
    // cannot be bound or the Maildir cannot be made. Does nothing when running.
    void Start();
    // Ends every session and waits for the serving threads; does nothing when
    // stopped.
    void Stop();
    // The server runs.
    bool Active() const { return FState != nullptr; }

    // The addresses bound, "127.0.0.1:2525" and "[::1]:2525" (::1 only where
    // the system has it).
    std::vector<std::string> SmtpAddresses() const;
    // The same for POP3.
    std::vector<std::string> Pop3Addresses() const;

    // The Maildir in use while running.
    std::string MaildirInUse() const;
    // The server certificate (PEM) while running with TLS, and a file holding it
    // that a client can trust as its CA file; empty otherwise.
    std::string CertificatePem() const;
    // The file holding CertificatePem.
    std::string CertificateFile() const;

    // The stored messages in arrival order, as they came over the wire
    // (dot-unstuffed, CRLF line ends).
    int MessageCount() const;
    // The stored message at AIndex, in arrival order; raises EqmSandboxError when there is none.
    std::string MessageData(int AIndex) const;
    // Every stored message, in arrival order.
    std::vector<std::string> Messages() const;
    // Deletes every stored message.
    void ClearMessages();

private:
    struct TState;
    std::vector<struct TqmMaildirEntry> StoredEntries() const;

    int FSmtpPort = 0;
    int FPop3Port = 0;
    std::string FUserName;
    std::string FPassword;
    std::string FMaildir;
    bool FUseTLS = false;
    int64_t FBitsPerSec = 0;
    int64_t FMaxMessageSize = 64 * 1024 * 1024;
    int FTimeOut = 300000;
    int FMaxSessions = 64;
    std::unique_ptr<TState> FState;
};

} // namespace qm
