// Signs a message with DKIM and verifies the signature with the public key
// published in DNS at SELECTOR._domainkey.DOMAIN.
//
//   dkim_sign_verify KEY-FILE DOMAIN SELECTOR MESSAGE-FILE [DNS-SERVER [DNS-PORT]]
//
// KEY-FILE: the RSA private key in PEM, as "openssl genrsa" writes it.
// Without DNS-SERVER the name servers of /etc/resolv.conf are asked.

#include "postgauge/dkim/qmDkim.h"
#include "postgauge/text/qmEncoder.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace qm;

namespace {

// The lines of a text file, without their line ends.
TStringList ReadLines(const std::string& AFileName) {
    std::ifstream file(AFileName, std::ios::binary);
    if (!file)
        throw EqmError("cannot read " + AFileName);
    TStringList lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.Add(line);
    }
    return lines;
}

// The DER bytes inside a PEM file: the base64 between its BEGIN and END lines.
TqmByteArray ReadPemKey(const std::string& AFileName) {
    const TStringList lines = ReadLines(AFileName);
    std::string base64;
    for (int i = 0; i < lines.Count(); ++i)
        if (lines[i].rfind("-----", 0) != 0)
            base64 += lines[i];
    return TqmEncoder::QuickDecodeBytes(base64, cmBase64);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 5 || argc > 7) {
        std::cerr << "usage: " << argv[0]
                  << " KEY-FILE DOMAIN SELECTOR MESSAGE-FILE [DNS-SERVER [DNS-PORT]]\n";
        return 2;
    }
    try {
        TStringList message = ReadLines(argv[4]);

        TqmDkim signer;
        signer.Key().SetRsaPrivateKey(ReadPemKey(argv[1]));
        signer.SetDomain(argv[2]);
        signer.SetSelector(argv[3]);
        signer.Sign(message);
        for (int i = 0; i < message.Count(); ++i)
            std::cout << message[i] << '\n';

        TqmDkim verifier;
        if (argc >= 6)
            verifier.DnsQuery().SetServer(argv[5]);
        if (argc == 7)
            verifier.DnsQuery().SetPort(std::stoi(argv[6]));
        try {
            verifier.Verify(message);
        } catch (const EqmError&) {
            // The failure is kept in the signature's status as well.
        }
        bool verified = verifier.Signatures().Count() > 0;
        for (int i = 0; i < verifier.Signatures().Count(); ++i)
            verified = verified && verifier.Signatures()[i].VerifyStatus().Status() == dvsVerified;
        std::cout << "--- verified ---\n"
                  << "Authentication-Results: " << verifier.AuthenticationResults("example")
                  << '\n';
        return verified ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "dkim_sign_verify failed: " << error.what() << '\n';
        return 1;
    }
}
