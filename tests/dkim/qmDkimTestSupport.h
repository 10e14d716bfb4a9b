#pragma once
// Shared by the DKIM component tests: a small message, a component set up with
// the openssl tool's 2048-bit key, and the key handed out through
// OnGetPublicKey.

#include <gtest/gtest.h>

#include <string>

#include "postgauge/dkim/qmDkim.h"
#include "qmDkimPeers.h"
#include "qmDkimTestTools.h"

namespace qmtest {

// A message with folded and repeated fields and trailing empty lines.
inline qm::TStringList SampleMessage() {
    return qm::TStringList{
        "Received: from b.example.org by c.example.org",
        "Received: from a.example.org",
        "\tby b.example.org",
        "From: Joe Sender <joe@example.org>",
        "To: Jane Doe <jane@example.net>,",
        "  Bob <bob@example.net>",
        "Subject:  Hello   there ",
        "Date: Mon, 21 Dec 2026 10:00:00 +0000",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=us-ascii",
        "",
        "Hi Jane,",
        "  this is   a test.  ",
        "",
        "Joe",
        "",
        "",
    };
}

inline qm::TqmByteArray PublicKeyInfo() {
    return ReadBytes(OpenSslKeyFiles()->File("spki.der"));
}

// Domain example.org, selector "sel", the openssl tool's key, keys from
// OnGetPublicKey (no DNS).
inline void SetUpDkim(qm::TqmDkim& dkim) {
    dkim.SetDomain("example.org");
    dkim.SetSelector("sel");
    dkim.Key().SetRsaPrivateKey(ReadBytes(OpenSslKeyFiles()->File("private.der")));
    dkim.OnGetPublicKey = [](qm::TComponent*, qm::TqmDkimSignature&, qm::TqmByteArray& key) {
        key = PublicKeyInfo();
    };
}

} // namespace qmtest

// Runs statement and expects EqmDkimError with the code.
#define EXPECT_DKIM_ERROR(statement, code)                                                         \
    do {                                                                                           \
        try {                                                                                      \
            statement;                                                                             \
            ADD_FAILURE() << "no error";                                                           \
        } catch (const qm::EqmDkimError& e) {                                                      \
            EXPECT_EQ(e.ErrorCode(), code) << e.what();                                            \
        }                                                                                          \
    } while (0)
