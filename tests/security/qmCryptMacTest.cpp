/*
 * Checks the HMAC-MD5 class and its hex helper against published values and against keys at the
 * block size. A MAC takes Init with the key, then Update for the data, then Done; the key stays
 * set after Done, so the next message can start without another Init.
 */
#include "postgauge/security/qmCryptMac.h"

#include <gtest/gtest.h>

#include "postgauge/security/qmCryptHash.h"

using namespace qm;

namespace {

TqmByteArray Bytes(const std::string& text) {
    return TqmByteArray(text.begin(), text.end());
}
TqmByteArray Repeat(uint8_t value, size_t count) {
    return TqmByteArray(count, value);
}
// Gives the bytes 0, 1, 2 and so on. They differ from one another up to 256 bytes, so a shifted or
// cut key changes the MAC.
TqmByteArray Counting(size_t count) {
    TqmByteArray out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = uint8_t(i);
    return out;
}

std::string Hmac(const TqmByteArray& key, const TqmByteArray& data) {
    TqmHmacMd5 mac;
    mac.Init(key);
    mac.Update(data);
    TqmByteArray digest;
    mac.Done(digest);
    return DigestToLowerHex(digest);
}

TEST(qmCryptMac, HmacMd5MatchesRfc2202AndBlockBoundaryKeys) {
    // The key of this vector is the bytes 1 to 25.
    TqmByteArray key25(25);
    for (size_t i = 0; i < 25; ++i)
        key25[i] = uint8_t(i + 1);
    const struct {
        TqmByteArray Key;
        TqmByteArray Data;
        const char* Mac;
    } cases[] = {
        {Repeat(0x0b, 16), Bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key25, Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Repeat(0x0c, 16), Bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Repeat(0xaa, 80), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Repeat(0xaa, 80),
         Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // A 64-byte key is used as it stands, a 65-byte one is hashed first
        // (values from Python's hmac module).
        {Counting(64), Bytes("Sixty-four"), "b5811c07d4d912a03ec95881fde6d320"},
        {Counting(65), Bytes("Sixty-four"), "4f89729fc928b8e0f755deac3902074d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hmac(c.Key, c.Data), c.Mac) << "key of " << c.Key.size() << " bytes";
}

TEST(qmCryptMac, KeyStaysForFurtherMessagesAndEmptyMessageWorks) {
    TqmHmacMd5 mac;
    // Offset 2 and count 4 pick "Jefe" out of "xxJefexx".
    mac.Init(Bytes("xxJefexx"), 2, 4);
    EXPECT_EQ(mac.GetHashSize(), 16);
    TqmByteArray digest;
    // The second round has no Init. It gives the same MAC only if Done returns to the state right
    // after the key was set.
    for (int round = 0; round < 2; ++round) {
        mac.Update(Bytes("what do ya want "));
        mac.Update(Bytes("for nothing?"));
        mac.Done(digest);
        EXPECT_EQ(DigestToLowerHex(digest), "750c783e6ab0b503eaa86e310a5db738") << round;
    }
    // A new Init replaces the key. With no Update before Done, the result is the MAC of an empty
    // message.
    mac.Init(Bytes("key"));
    mac.Done(digest);
    EXPECT_EQ(DigestToLowerHex(digest), "63530468a04e386459855da0063b6596");
}

TEST(qmCryptMac, IntegerUpdateIsBigEndian) {
    TqmHmacMd5 a, b;
    a.Init(Bytes("k"));
    b.Init(Bytes("k"));
    // The integer goes in as the bytes 01 02 03 04, highest first, whatever the byte order of the
    // machine.
    a.Update(0x01020304u);
    b.Update(TqmByteArray{1, 2, 3, 4});
    TqmByteArray da, db;
    a.Done(da);
    b.Done(db);
    EXPECT_EQ(da, db);
}

TEST(qmCryptMac, HmacMd5HexHelper) {
    // The CRAM-MD5 example of RFC 2195.
    EXPECT_EQ(GetHmacMD5Hex("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf"),
              "b913a602c7eda7a495b4e6e7334d3890");
    // An empty key or an empty challenge gives an empty string instead of a MAC.
    EXPECT_EQ(GetHmacMD5Hex("challenge", ""), "");
    EXPECT_EQ(GetHmacMD5Hex("", "key"), "");
}

} // namespace
