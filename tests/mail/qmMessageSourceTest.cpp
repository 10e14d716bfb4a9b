// Random messages composed, saved, parsed and saved again give the bytes they
// gave before the message source was held in one buffer.

#include "postgauge/mail/qmMailMessage.h"
#include "qmMemoryAttachments.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>

using namespace qm;

namespace {

// Builds one message per seed, saves it by several routes, and compares short hashes of the
// results with a stored table. TMessageGenerator fills a message and its in-memory files from the
// seed; Saved and Streamed write it by two routes, and ParsedAndSaved sends the bytes through the
// parser again. Normalized has to run on each result before it is hashed or compared, because two
// compositions of the same message differ in their boundaries. The last test needs no table: it
// builds the same message twice and compares the two routes directly, with parts of 3 MB.
std::string Sha256(std::string_view AData) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(AData.data(), AData.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string result;
    // Only the first 8 of the 32 digest bytes are kept, which gives the 16 hex digits of a table
    // entry.
    for (unsigned i = 0; i < 8; ++i) {
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 15];
    }
    return result;
}

// Boundaries and the date are drawn anew on every composition: each boundary
// becomes its rank of first appearance (its length no longer folds the field
// before it), and the Date line goes.
std::string Normalized(const std::string& AComposed) {
    // A longer boundary can push the field over the folding limit, so the break and blanks before
    // "boundary=" are reduced to one space whether the line was folded or not.
    static const std::regex folded(";[ \t]*\r?\n?[ \t]*boundary=");
    static const std::regex boundary("Mark=_[0-9]+");
    static const std::regex date("(^|\r?\n)Date: [^\r\n]*");
    // The iterators below point into this copy, so it has to live until the tail has been
    // appended.
    const std::string bytes = std::regex_replace(AComposed, folded, "; boundary=");
    std::map<std::string, int> ranks;
    std::string result;
    auto from = bytes.cbegin();
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), boundary), end; it != end; ++it) {
        result.append(from, (*it)[0].first);
        // The map's size is read before the insertion, so the first boundary gets 0. A known
        // boundary is not inserted again and keeps its rank: X, Y, X become B0, B1, B0.
        const int rank = ranks.emplace(it->str(), int(ranks.size())).first->second;
        result += "B" + std::to_string(rank);
        from = (*it)[0].second;
    }
    // The text after the last match, or the whole text if there was no boundary at all.
    result.append(from, bytes.cend());
    // Group 1 puts back the break before the field, so an empty line stays where Date stood. Only
    // the first match goes; a later line of body text that starts with "Date: " still counts in
    // the hash.
    return std::regex_replace(result, date, "$1", std::regex_constants::format_first_only);
}

// Draws the parts of a message from a fixed seed; only the engine's own
// output is used, so every library draws the same.
class TMessageGenerator {
public:
    explicit TMessageGenerator(unsigned ASeed) : FRandom(ASeed) {}

    // The order of the draws is part of the expected data: a Below call added, removed or moved
    // here or in a helper shifts the later draws and with them the hashes in the table. AFiles has
    // to outlive the call, as NewFile writes through the stored pointer.
    void Fill(TqmMailMessage& AMessage, TqmMemoryAttachments& AFiles) {
        FFiles = &AFiles;
        AMessage.SetCharSet(Below(2) ? "utf-8" : "iso-8859-1");
        AMessage.SetSubject("Message " + Line(40));
        AMessage.From().SetFullAddress("Sender <sender@example.com>");
        AMessage.ToList().SetEmailAddresses("Ann <ann@example.com>, bob@example.com");
        AMessage.SetDate(45000.5);
        if (Below(8) == 0)
            AMessage.SetMessageFormat(mfUUencode);
        // 0 to 4 parts. With none the message gets a single text body and keeps its default
        // content type.
        const int parts = int(Below(5));
        if (parts == 0) {
            AMessage.Bodies().AddText(Text(30));
            return;
        }
        for (int i = 0; i < parts; ++i)
            AddPart(AMessage.Bodies(), 0);
        // Below(2) is drawn only for a single part, which is then wrapped in a multipart half of
        // the time. Two or more parts are put into multipart/mixed without a draw.
        AMessage.SetContentType(parts > 1 || Below(2) ? "multipart/mixed" : "");
    }

private:
    // Gives 0 to ALimit - 1; ALimit must not be 0. The plain remainder is used because the
    // standard fixes the numbers of mt19937 but not those of its distributions.
    uint32_t Below(uint32_t ALimit) { return FRandom() % ALimit; }

    // Draws a length of 0 to AMaxLength bytes, then the bytes, then a form for the line. A prefix
    // or suffix comes on top, so the result can be longer than AMaxLength.
    std::string Line(size_t AMaxLength) {
        // The last two bytes make one UTF-8 character but are drawn separately, so lines also hold
        // halves of it that are not valid UTF-8.
        static const std::string alphabet =
            "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:-=_\t\xC3\xA9";
        std::string line;
        const size_t length = Below(uint32_t(AMaxLength + 1));
        while (line.size() < length)
            line += alphabet[Below(uint32_t(alphabet.size()))];
        // Five of the twelve outcomes turn the line into something a mail format could take for
        // its own syntax: a leading dot, a "From " line, trailing blanks, the start of a boundary
        // line or a uuencode header.
        switch (Below(12)) {
        case 0:
            return "." + line;
        case 1:
            return "From " + line;
        case 2:
            return line + "   ";
        case 3:
            return "--" + line;
        case 4:
            return "begin 644 " + line;
        default:
            return line;
        }
    }

    // Lines joined by CRLF, LF or CR as drawn; now and then a very long one.
    std::string Text(int AMaxLines) {
        std::string text;
        // 0 to AMaxLines - 1 lines, so Text(30) gives at most 29 and can give an empty text.
        const int lines = int(Below(uint32_t(AMaxLines)));
        for (int i = 0; i < lines; ++i) {
            text += Below(20) == 0 ? Line(3000) : Line(90);
            // CRLF stands twice, so it is drawn half of the time and LF and CR a quarter each. The
            // last line gets a break too.
            static const char* breaks[] = {"\r\n", "\r\n", "\n", "\r"};
            text += breaks[Below(4)];
        }
        return text;
    }

    std::string Binary() {
        static const uint32_t sizes[] = {0, 1, 2, 3, 57, 4096, 70001};
        // The table size plus 0 to 199 bytes: the entry 70001 gives files of 70001 to 70200 bytes,
        // and the entry 0 can give an empty file.
        std::string data(sizes[Below(7)] + Below(200), '\0');
        for (char& c : data)
            c = char(FRandom());
        return data;
    }

    // The method is drawn without regard to the message format, so uuencoded attachments also turn
    // up in messages that were not set to mfUUencode.
    TqmEncodeMethod Encoding() {
        static const TqmEncodeMethod methods[] = {cmNone, cmQuotedPrintable, cmBase64, cm8Bit,
                                                  cmUUEncode};
        return methods[Below(5)];
    }

    std::string NewFile(const std::string& AExtension, std::string AData) {
        // The number of files so far makes the name unique, as the generator never removes one:
        // file0.png, then file1.bin.
        const std::string name = "file" + std::to_string(FFiles->Files.size()) + AExtension;
        FFiles->Files[name] = std::move(AData);
        return name;
    }

    void AddPart(TqmMessageBodies& ABodies, int ADepth) {
        // Value 6, a nested multipart, can only be drawn at depths 0 and 1. That ends the
        // recursion: parts at depth 2 are leaves.
        switch (Below(ADepth < 2 ? 7 : 6)) {
        case 0:
            ABodies.AddText(Text(40));
            break;
        case 1:
            ABodies.AddHtml("<html><body>\r\n" + Text(40) + "</body></html>\r\n");
            break;
        case 2: {
            TqmImageBody& image = ABodies.AddImage(NewFile(".png", Binary()));
            image.SetContentID("image" + std::to_string(FFiles->Files.size()) + "@example.com");
            image.SetEncoding(Below(2) ? cmBase64 : cmNone);
            break;
        }
        case 3:
        // Two of the values lead here, so binary attachments come up twice as often as each other
        // kind.
        case 4: {
            TqmAttachmentBody& attachment = ABodies.AddAttachment(NewFile(".bin", Binary()));
            attachment.SetEncoding(Encoding());
            break;
        }
        case 5: {
            TqmAttachmentBody& attachment = ABodies.AddAttachment(NewFile(".txt", Text(60)));
            attachment.SetContentType("text/plain");
            attachment.SetEncoding(Encoding());
            break;
        }
        default: {
            TqmMultipartBody& multipart = ABodies.AddMultipart();
            static const char* types[] = {"multipart/alternative", "multipart/related",
                                          "multipart/mixed"};
            multipart.SetContentType(types[Below(3)]);
            // 1 to 3 children, so a nested multipart is never empty.
            const int parts = 1 + int(Below(3));
            for (int i = 0; i < parts; ++i)
                AddPart(multipart.Bodies(), ADepth + 1);
        }
        }
    }

    std::mt19937 FRandom;
    // Null until Fill sets it; NewFile relies on it.
    TqmMemoryAttachments* FFiles = nullptr;
};

std::string Saved(const TStrings& ASource) {
    TMemoryStream stream;
    ASource.SaveToStream(stream);
    return stream.DataString();
}

// The message of ASeed written by SaveToStream, composed as it goes out.
std::string Streamed(unsigned ASeed) {
    // Builds the message again from the seed instead of taking the one the caller composed, so the
    // stream route starts from a message whose source was never asked for.
    TqmMailMessage message;
    TqmMemoryAttachments files;
    files.Attach(message);
    TMessageGenerator(ASeed).Fill(message, files);
    TMemoryStream stream;
    message.SaveToStream(stream);
    return stream.DataString();
}

// Parses ABytes, its attachments kept in memory, and saves the result.
std::string ParsedAndSaved(const std::string& ABytes) {
    TMemoryStream input(ABytes);
    TStringList lines;
    lines.LoadFromStream(input);
    TqmMailMessage message;
    TqmMemoryAttachments files;
    files.Attach(message);
    message.SetMessageSource(lines);
    return Saved(message.MessageSource());
}

// Drops a CR only when an LF follows it, and keeps a lone CR: "a\\r\\nb\\rc" becomes "a\\nb\\rc".
// Of "\\r\\r\\n" the first CR stays. The bytes are moved within the string; the write index never
// passes the read index, so nothing is overwritten before it is read.
std::string WithLineFeeds(std::string ABytes) {
    size_t to = 0;
    for (size_t from = 0; from < ABytes.size(); ++from)
        if (!(ABytes[from] == '\r' && from + 1 < ABytes.size() && ABytes[from + 1] == '\n'))
            ABytes[to++] = ABytes[from];
    ABytes.resize(to);
    return ABytes;
}

// The hashes of the composed bytes, of them parsed and saved again, and of
// them with LF line ends parsed and saved again, as the old code wrote them.
struct TExpected {
    const char* Composed;
    // Differs from Composed in some rows, the first being seed 3: parsing and saving a message
    // need not give back its bytes.
    const char* Saved;
    // Equal to Saved in each row, so the line ends of the input leave no trace in the result.
    const char* FromLineFeeds;
};

// The index of a row is its seed. A row added at the end extends the test by one seed; one
// inserted earlier would move the rows after it to the wrong seeds.
const TExpected Expected[] = {
    {"31a9efef27670939", "31a9efef27670939", "31a9efef27670939"},
    {"978c593484e8ce8d", "978c593484e8ce8d", "978c593484e8ce8d"},
    {"2944e75313b0f2cf", "2944e75313b0f2cf", "2944e75313b0f2cf"},
    {"28191613d419155a", "103cd0e843aa440e", "103cd0e843aa440e"},
    {"2ad139f3b3a791c9", "2a4a0a136a19f777", "2a4a0a136a19f777"},
    {"016ee384e77d7007", "016ee384e77d7007", "016ee384e77d7007"},
    {"0cee645363ac471c", "0cee645363ac471c", "0cee645363ac471c"},
    {"bbf445646042a465", "bbf445646042a465", "bbf445646042a465"},
    {"636c827aca7df275", "636c827aca7df275", "636c827aca7df275"},
    {"8c97ad90dfa33cfb", "8c97ad90dfa33cfb", "8c97ad90dfa33cfb"},
    {"0907b466ebff67ea", "0907b466ebff67ea", "0907b466ebff67ea"},
    {"0e3be04780f7f8e5", "bf027e619fb6dbb4", "bf027e619fb6dbb4"},
    {"aeab43d824d11f87", "36c5cb4570976506", "36c5cb4570976506"},
    {"6344584bef7ad5cf", "6344584bef7ad5cf", "6344584bef7ad5cf"},
    {"923d70b36911dddb", "923d70b36911dddb", "923d70b36911dddb"},
    {"2a44d7888f4d529e", "2a44d7888f4d529e", "2a44d7888f4d529e"},
    {"892516aeb84a8e1b", "348cf92107a2760a", "348cf92107a2760a"},
    {"7ecce7ff1b547537", "d76be841b5f5b144", "d76be841b5f5b144"},
    {"f00aec2c1a50c788", "5bf45ac893b8b560", "5bf45ac893b8b560"},
    {"2117331f6400dc56", "3c9d8a1fcd924a68", "3c9d8a1fcd924a68"},
    {"f6c1863ae9f7bf21", "f6c1863ae9f7bf21", "f6c1863ae9f7bf21"},
    {"518988205e0ae30a", "518988205e0ae30a", "518988205e0ae30a"},
    {"49aebcee08ac35aa", "4d4a4a72a8cbaff5", "4d4a4a72a8cbaff5"},
    {"e01c493780505243", "e01c493780505243", "e01c493780505243"},
    {"f6966169fb7796d4", "f6966169fb7796d4", "f6966169fb7796d4"},
    {"cca208ae45d9c424", "cca208ae45d9c424", "cca208ae45d9c424"},
    {"7a378c27221614b1", "4784eca728ca3fa3", "4784eca728ca3fa3"},
    {"9b2fcc369ee64ce9", "9b2fcc369ee64ce9", "9b2fcc369ee64ce9"},
    {"aff5eb50ef4fc7e6", "aff5eb50ef4fc7e6", "aff5eb50ef4fc7e6"},
    {"394c6ea6d560497f", "a8e9738f2bfd48fa", "a8e9738f2bfd48fa"},
    {"e1561c025f651e1a", "70ebfb4548138563", "70ebfb4548138563"},
    {"a6ef54fb64245a1f", "a6ef54fb64245a1f", "a6ef54fb64245a1f"},
    {"c3e033b27b09fb23", "c3e033b27b09fb23", "c3e033b27b09fb23"},
    {"f459dd620317897a", "f459dd620317897a", "f459dd620317897a"},
    {"00e0f878d38946a9", "13d30972550a601a", "13d30972550a601a"},
    {"b941a0c70a11cae2", "b941a0c70a11cae2", "b941a0c70a11cae2"},
    {"26db4ac63ecf2b22", "fb748c3cdd43b9a6", "fb748c3cdd43b9a6"},
    {"5f0d3af5a26f7a23", "836b0df8de14361e", "836b0df8de14361e"},
    {"e90f54420de69857", "e90f54420de69857", "e90f54420de69857"},
    {"12faa1f19ef8c7d4", "12faa1f19ef8c7d4", "12faa1f19ef8c7d4"},
};

TEST(MessageSource, RandomMessagesGiveTheBytesTheyGaveBefore) {
    for (unsigned seed = 0; seed < std::size(Expected); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TqmMailMessage message;
        TqmMemoryAttachments files;
        files.Attach(message);
        TMessageGenerator(seed).Fill(message, files);
        const std::string composed = Saved(message.MessageSource());
        // Both sides hold the same message but were composed separately, so their boundaries agree
        // only after normalization.
        EXPECT_EQ(Normalized(Streamed(seed)), Normalized(composed));
        const std::string saved = ParsedAndSaved(composed);
        const std::string fromLineFeeds = ParsedAndSaved(WithLineFeeds(composed));
        const std::string hashes[] = {Sha256(Normalized(composed)), Sha256(Normalized(saved)),
                                      Sha256(Normalized(fromLineFeeds))};
        // A hash tells nothing about what changed, so a failure prints the start of the bytes, cut
        // at 2000 because a message can hold large files.
        EXPECT_EQ(hashes[0], Expected[seed].Composed) << composed.substr(0, 2000);
        EXPECT_EQ(hashes[1], Expected[seed].Saved) << saved.substr(0, 2000);
        EXPECT_EQ(hashes[2], Expected[seed].FromLineFeeds) << fromLineFeeds.substr(0, 2000);
    }
}

// Messages whose large parts go out in blocks while later parts are still to
// come: what SaveToStream writes is what MessageSource holds.
TEST(MessageSource, SavingAsItIsComposedGivesTheComposedBytes) {
    std::mt19937 random(7);
    // 3 << 20 is 3145728 random bytes. The fixed seed makes each run use the same ones.
    std::string large(3 << 20, '\0');
    for (char& c : large)
        c = char(random());
    // The second line looks like a boundary line but has no digits after "Mark=_", so Normalized
    // leaves it alone. The text also holds a line with a single dot and ends without a break.
    const std::string text = "line one\r\n--Mark=_ not the boundary\r\n.\r\nlast line";
    struct TCase {
        const char* Name;
        std::function<void(TqmMailMessage&)> Build;
    };
    const TCase cases[] = {
        {"text, attachment, text, nested parts",
         [&](TqmMailMessage& AMessage) {
             AMessage.Bodies().AddText(text);
             AMessage.Bodies().AddAttachment("large.bin");
             AMessage.Bodies().AddText(text);
             TqmAttachmentBody& quoted = AMessage.Bodies().AddAttachment("large.bin");
             quoted.SetEncoding(cmQuotedPrintable);
             TqmMultipartBody& nested = AMessage.Bodies().AddMultipart();
             nested.Bodies().AddAttachment("large.bin");
             nested.Bodies().AddHtml("<p>after</p>");
         }},
        {"one attachment, the message itself",
         [&](TqmMailMessage& AMessage) { AMessage.Bodies().AddAttachment("large.bin"); }},
        {"uuencoded blocks",
         [&](TqmMailMessage& AMessage) {
             AMessage.SetMessageFormat(mfUUencode);
             AMessage.Bodies().AddText(text);
             AMessage.Bodies().AddAttachment("large.bin").SetEncoding(cmUUEncode);
             AMessage.Bodies().AddAttachment("large.bin").SetEncoding(cmUUEncode);
         }},
        {"a large quoted-printable text alone",
         [&](TqmMailMessage& AMessage) {
             std::string lines;
             // About 790 KB of text. Both the accented letter and the equals sign have to be
             // escaped in quoted-printable, so each line grows when it is encoded.
             for (int i = 0; i < 40000; ++i)
                 lines += "caf\xC3\xA9 = line " + std::to_string(i) + "\r\n";
             AMessage.SetCharSet("utf-8");
             AMessage.Bodies()
                 .AddText(lines + "no break at the end")
                 .SetEncoding(cmQuotedPrintable);
         }},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Applied to two messages, so that the one that is streamed and the one whose source is
        // read have the same content but share no state.
        auto build = [&](TqmMailMessage& AMessage, TqmMemoryAttachments& AFiles) {
            AFiles.Attach(AMessage);
            AFiles.Files["large.bin"] = large;
            AMessage.From().SetFullAddress("a@example.com");
            AMessage.ToList().SetEmailAddresses("b@example.com");
            AMessage.SetDate(45000.5);
            test.Build(AMessage);
        };
        TqmMailMessage composed, streamed;
        TqmMemoryAttachments composedFiles, streamedFiles;
        build(composed, composedFiles);
        build(streamed, streamedFiles);
        TMemoryStream stream;
        // Bytes already in the stream must survive and the message must follow them. These are 6
        // bytes, which substr(6) takes off again below.
        stream.WriteString("kept\r\n");
        streamed.SaveToStream(stream);
        const std::string bytes = stream.DataString();
        ASSERT_TRUE(bytes.starts_with("kept\r\n"));
        EXPECT_EQ(Normalized(bytes.substr(6)), Normalized(Saved(composed.MessageSource())));
    }
}

} // namespace
