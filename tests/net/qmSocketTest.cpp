/*
 * Pins the message texts of the library's own negative error codes and the mapping of system and
 * resolver errors to texts and WSA codes.
 */
#include "postgauge/net/qmSocket.h"

#include <gtest/gtest.h>
#include <netdb.h>

using namespace qm;

TEST(SocketError, MessagesOfTheSuiteCodes) {
    const struct {
        int Code;
        const char* Message;
    } cases[] = {
        {-1, "Timeout error occured"},     {-2, "Invalid host address"},
        {-3, "Invalid port number"},       {-4, "Invalid Batch Size"},
        {-5, "NetworkStream is required"}, {-6, "The connection to the server is not active"},
        {-7, "Invalid address family"},
    };
    for (const auto& c : cases) {
        try {
            RaiseSocketError(c.Code);
            FAIL() << "no exception";
        } catch (const EqmError& e) {
            // The catch takes the base class so that this cast can show the raised object is the
            // socket subclass; a code that raises nothing ends in FAIL above.
            EXPECT_NE(dynamic_cast<const EqmSocketError*>(&e), nullptr);
            EXPECT_EQ(e.ErrorCode(), c.Code);
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

TEST(SocketError, SystemAndResolverCodesCarryTheirTexts) {
    EXPECT_EQ(SocketErrorText(WSAECONNREFUSED), "Connection refused");
    // The text for an unknown host is the C library's own resolver text, so the expectation holds
    // whatever its wording is.
    EXPECT_EQ(SocketErrorText(WSAHOST_NOT_FOUND), gai_strerror(EAI_NONAME));
    EXPECT_EQ(ResolverErrorCode(EAI_NONAME), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ResolverErrorCode(EAI_AGAIN), WSATRY_AGAIN);
}
