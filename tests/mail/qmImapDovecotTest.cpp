// The IMAP client against a private Dovecot: LOGIN and AUTHENTICATE PLAIN in
// plain, STARTTLS and implicit TLS check the password, and SELECT sees the
// message put into the inbox; mailboxes listed, created, renamed and deleted
// under a non-ASCII name; messages appended and fetched back byte-equal,
// flagged, copied, moved, expunged, searched for and summarised; a
// multipart's body structure and one attachment fetched alone; IDLE seeing
// what a second connection appends, and ended by a Stop.

#include "postgauge/mail/qmImap.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/text/qmEncoder.h"
#include "support/qmPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qm;

namespace {

// googletest builds a new fixture object for each test, and SetUp delivers one message before the
// body runs. The tests rely on that start: the delivered message has UID 1, and the next one added
// to the inbox gets UID 2.
class ImapDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        QM_START_PEER(FPeer);
        // The ASSERT makes a failed delivery fatal in SetUp, so googletest skips the test body
        // instead of letting each count in it fail.
        ASSERT_EQ(
            FPeer.Command("deliver", {FPeer["USER"]}, "From: a@example.org\nSubject: hi\n\nbody\n")
                .ExitCode,
            0);
    }

    // Holds what the sessions share. Port and TLS mode come as a pair from the caller, because
    // implicit TLS needs the peer's TLS port while STARTTLS begins on the plain one. Nothing is
    // sent until Open.
    void Configure(TqmImap& AImap, const char* APortKey, TqmClientTlsMode ATls) {
        AImap.SetServer("127.0.0.1");
        AImap.SetPort(FPeer.Port(APortKey));
        AImap.SetUseTLS(ATls);
        AImap.SetCAFile(FPeer["CA_FILE"]);
        AImap.SetTimeOut(10000);
        AImap.SetUserName(FPeer["USER"]);
        AImap.SetPassword(FPeer["PASSWORD"]);
    }

    TqmPeer FPeer{"dovecot"};
};

} // namespace

TEST_F(ImapDovecot, EveryLoginChecksThePasswordAndSelectsTheInbox) {
    // Each row is run twice, with the right and with a wrong password, so seven rows make fourteen
    // sessions. An empty Mechanism with UseSasl set leaves the choice to the client.
    const struct {
        const char* Name;
        TqmClientTlsMode Tls;
        const char* PortKey;
        bool UseSasl;
        const char* Mechanism;
    } cases[] = {
        {"LOGIN", ctNone, "IMAP_PORT", false, ""},
        {"AUTHENTICATE PLAIN", ctNone, "IMAP_PORT", true, "PLAIN"},
        {"AUTHENTICATE LOGIN", ctNone, "IMAP_PORT", true, "LOGIN"},
        {"AUTHENTICATE CRAM-MD5", ctNone, "IMAP_PORT", true, "CRAM-MD5"},
        {"STARTTLS", ctExplicit, "IMAP_PORT", false, ""},
        {"implicit TLS, strongest mechanism", ctImplicit, "IMAP_TLS_PORT", true, ""},
        {"automatic on the TLS port", ctAutomatic, "IMAP_TLS_PORT", false, ""},
    };
    const std::string password = FPeer["PASSWORD"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool right : {true, false}) {
            TqmImap imap;
            Configure(imap, c.PortKey, c.Tls);
            imap.SetUseSasl(c.UseSasl);
            imap.SetSaslMechanism(c.Mechanism);
            // The LOGIN and PLAIN rows with ctNone send the password over an unencrypted
            // connection, so the client is told to allow that.
            imap.SetAllowPlainTextAuth(true);
            if (!right) {
                // An appended letter makes the password wrong whatever value the peer handed out.
                imap.SetPassword(password + "x");
                try {
                    imap.Open();
                    // ADD_FAILURE records the error without leaving the test, so the Active check
                    // below and the remaining rows still run.
                    ADD_FAILURE() << "a wrong password was accepted";
                } catch (const EqmImapError& e) {
                    // The error carries both parts of the server's answer: the tagged NO and the
                    // bracketed code after it. A lost connection or a syntax error would not
                    // satisfy this pair.
                    EXPECT_EQ(e.ErrorCode(), cImapNo) << e.what();
                    EXPECT_EQ(e.ResponseCode(), "AUTHENTICATIONFAILED") << e.what();
                }
                EXPECT_FALSE(imap.Active());
                continue;
            }
            std::string shown;
            // Attached before Open, so that the login commands are collected as well; the password
            // checks at the end depend on that.
            imap.OnSendCommand = [&](TComponent*, const std::string& AText) { shown += AText; };
            imap.Open();
            EXPECT_TRUE(imap.HasCapability("IMAP4rev1"));
            EXPECT_TRUE(imap.HasCapability("IDLE"));
            imap.Select("INBOX");
            // One message was delivered and took UID 1, hence a count of 1 and a next UID of 2.
            EXPECT_EQ(imap.Mailbox().Exists, 1);
            EXPECT_GT(imap.Mailbox().UidValidity, 0);
            EXPECT_EQ(imap.Mailbox().UidNext, 2);
            EXPECT_FALSE(imap.Mailbox().PermanentFlags.empty());
            TqmMailMessage message;
            EXPECT_TRUE(imap.Retrieve(1, &message));
            EXPECT_EQ(message.Subject(), "hi");
            TMemoryStream source;
            EXPECT_TRUE(imap.RetrieveToStream(1, source));
            // The message was delivered with bare line feeds and comes back with CRLF, the line
            // ending IMAP uses for messages.
            EXPECT_EQ(source.DataString(), "From: a@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
            TMemoryStream header;
            // The HEADER section includes the blank line that ends the header, so the expected
            // text closes with two CRLFs.
            EXPECT_TRUE(imap.RetrieveToStream(1, header, "HEADER"));
            EXPECT_EQ(header.DataString(), "From: a@example.org\r\nSubject: hi\r\n\r\n");
            // A UID that does not exist is reported by the return value, not by an exception.
            EXPECT_FALSE(imap.RetrieveToStream(99, source));
            imap.Close();
            EXPECT_FALSE(imap.Active());
            EXPECT_EQ(shown.find(password), std::string::npos) << shown;
            // AUTHENTICATE LOGIN sends the password as base64 on a line of its own, so the encoded
            // form must be missing from the shown text too.
            EXPECT_EQ(shown.find(TqmEncoder::QuickEncodeString(password, cmBase64)),
                      std::string::npos);
            // Finding LOGOUT proves that the handler really received commands; with an empty text
            // the two searches above would pass for nothing.
            EXPECT_NE(shown.find("LOGOUT"), std::string::npos) << shown;
        }
    }
}

// Quoted and literal arguments reach the server as the same name.
TEST_F(ImapDovecot, MailboxNamesAsQuotedStringsAndLiterals) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    std::vector<std::string> listed;
    // The values of a LIST response are the word LIST, the attributes, the delimiter and the name,
    // so the name is at index 3. It arrives in modified UTF-7 and is decoded before it is
    // compared.
    imap.OnUntaggedResponse = [&](TComponent*, const TqmImapResponse& AResponse) {
        if (AResponse.Name() == "LIST" && AResponse.Data.size() == 4)
            listed.push_back(DecodeImapMailboxName(AResponse.Data[3].Text));
    };
    // Each name needs something different on the wire: nothing special, quoting for the blank,
    // escapes for the quote and backslash, "&-" for the ampersand that starts a shift in modified
    // UTF-7, and a real shift for the non-ASCII letters.
    for (const char* name : {"Plain", "With blank", "Quote\"and\\slash", "Tom & Jerry",
                             "Entw\xc3\xbc"
                             "rfe \xe6\x97\xa5"}) {
        SCOPED_TRACE(name);
        // Command sends its arguments as given and so needs the encoded name, while Select below
        // is handed the readable one.
        const std::string wire = EncodeImapMailboxName(name);
        imap.Command({"CREATE"}, {wire});
        // Drops the names gathered for earlier mailboxes, so the comparison also proves that the
        // pattern matched exactly one mailbox.
        listed.clear();
        imap.Command({"LIST"}, {"", wire});
        EXPECT_EQ(listed, std::vector<std::string>{name});
        imap.Select(name);
        EXPECT_EQ(imap.Mailbox().Exists, 0);
        // CLOSE leaves the mailbox, so that it is no longer selected when DELETE names it.
        imap.Command({"CLOSE"});
        imap.Command({"DELETE"}, {wire});
    }
    // Debian's Dovecot offers CONDSTORE but not UTF8=ACCEPT: names stay in
    // modified UTF-7, and the mailbox reports its HIGHESTMODSEQ.
    imap.Enable({"UTF8=ACCEPT", "CONDSTORE"});
    // The lower-case spelling checks that extension names are compared without regard to case.
    EXPECT_TRUE(imap.IsEnabled("condstore"));
    // Comparing with the capability keeps the test true on a server that does offer UTF8=ACCEPT.
    EXPECT_EQ(imap.IsEnabled("UTF8=ACCEPT"), imap.HasCapability("UTF8=ACCEPT"));
    const std::string name = "Entw\xc3\xbcrfe";
    // The name is encoded through the session rather than by EncodeImapMailboxName, because its
    // form on the wire depends on whether UTF8=ACCEPT was enabled.
    imap.Command({"CREATE"}, {imap.MailboxArg(name)});
    imap.Select(name);
    EXPECT_GT(imap.Mailbox().HighestModSeq, 0);
    imap.Command({"CLOSE"});
    imap.Command({"DELETE"}, {imap.MailboxArg(name)});
    // A CR makes the name a literal, synchronising or not: the server answers
    // the one command, and the session goes on.
    for (const bool nonSync : {true, false}) {
        // The name is 8 bytes long. A non-synchronising literal is announced as {8+} and followed
        // by its bytes at once; a synchronising one is announced as {8} and waits for the server's
        // continuation.
        imap.SetUseNonSyncLiterals(nonSync);
        EXPECT_THROW(imap.Command({"CREATE"}, {"Bad\rname"}), EqmImapError);
        // If an answer to the refused CREATE were still unread, this command would be matched with
        // the wrong response.
        imap.Noop();
    }
}

TEST_F(ImapDovecot, ListsCreatesRenamesAndDeletesANonAsciiMailbox) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    // Lists again on each call, so every check sees the server's present state. The entry is
    // returned as a copy because the listed vector is gone when the function returns.
    auto find = [&](const std::string& AName) -> std::optional<TqmImapMailboxInfo> {
        for (const TqmImapMailboxInfo& info : imap.List())
            if (info.Name == AName)
                return info;
        return std::nullopt;
    };
    const std::string parent = "Entw\xc3\xbc"
                               "rfe \xe6\x97\xa5";
    const std::vector<TqmImapMailboxInfo> inbox = imap.List("", "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // The hierarchy delimiter is the server's choice, so it is read from the INBOX entry rather
    // than assumed to be a slash.
    const char delimiter = inbox[0].Delimiter;
    // With a zero delimiter the child name would contain a NUL byte instead of a level separator.
    ASSERT_NE(delimiter, 0);
    const std::string child = parent + delimiter + "Tom & Jerry";
    imap.CreateMailbox(parent);
    imap.CreateMailbox(child);
    const std::optional<TqmImapMailboxInfo> created = find(parent);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Delimiter, delimiter);
    EXPECT_TRUE(created->HasAttribute("\\HasChildren"));
    // Checked with ASSERT because the following lines dereference the result of find, which is
    // empty for a mailbox that is not listed.
    ASSERT_TRUE(find(child));
    EXPECT_TRUE(find(child)->HasAttribute("\\HasNoChildren"));
    EXPECT_FALSE(find(child)->HasAttribute("\\Subscribed"));
    // The subscription is checked by two routes: as an attribute in the ordinary List, and as an
    // entry of Lsub.
    imap.Subscribe(child);
    EXPECT_TRUE(find(child)->HasAttribute("\\Subscribed"));
    const std::vector<TqmImapMailboxInfo> subscribed = imap.Lsub();
    EXPECT_TRUE(std::any_of(subscribed.begin(), subscribed.end(),
                            [&](const TqmImapMailboxInfo& AInfo) { return AInfo.Name == child; }));
    imap.Unsubscribe(child);
    EXPECT_FALSE(find(child)->HasAttribute("\\Subscribed"));
    // STATUS reports on a mailbox without selecting it. In a mailbox that never held a message the
    // first UID is still to be given, so UidNext is 1.
    const TqmImapStatus status = imap.Status(child);
    EXPECT_EQ(status.Messages, 0);
    EXPECT_EQ(status.Unseen, 0);
    EXPECT_GT(status.UidValidity, 0);
    EXPECT_EQ(status.UidNext, 1);
    EXPECT_EQ(imap.Status("INBOX").Messages, 1);
    // The literal is split after \x9c because the b that follows is a hex digit and would be read
    // as part of the escape.
    const std::string renamed = parent + delimiter +
                                "\xc3\x9c"
                                "bersicht";
    imap.RenameMailbox(child, renamed);
    EXPECT_FALSE(find(child));
    ASSERT_TRUE(find(renamed));
    // The child goes first, so that the parent has nothing below it when it is deleted.
    imap.DeleteMailbox(renamed);
    imap.DeleteMailbox(parent);
    EXPECT_FALSE(find(parent));
    // A second deletion of the same name is refused by the server, and the refusal must reach the
    // caller as an exception.
    EXPECT_THROW(imap.DeleteMailbox(parent), EqmImapError);
    imap.Close();
}

TEST_F(ImapDovecot, AppendsFetchesBackFlagsMovesAndExpunges) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    imap.CreateMailbox("Kept");
    imap.Select("INBOX");
    // Kept for comparison with the append result: a UID means something only together with the
    // UIDVALIDITY of its mailbox.
    const int64_t validity = imap.Mailbox().UidValidity;
    // Bytes that a line-based path would change: a bare CR, a NUL-free 8-bit
    // line, a dot line and no final line break.
    std::string message = "From: a@example.org\r\nSubject: append\r\n\r\n.\r\nx\ry\r\n"
                          "\xc3\xa4\r\nlast";
    // The long tail takes the message past 100,000 bytes, so it has to travel through many reads
    // and writes, and it still ends without a line break.
    message += std::string(100000, 'z');
    TMemoryStream source;
    source.WriteBuffer(message.data(), int64_t(message.size()));
    // Writing left the position at the end of the stream; it is set back so that Append reads from
    // the first byte.
    source.SetPosition(0);
    // Sends a system flag and a keyword together with a date whose day has one digit, which IMAP's
    // date format pads with a blank.
    const TqmImapAppendResult appended = imap.Append("INBOX", source, {"\\Flagged", "$Work"},
                                                     EncodeDate(2026, 3, 5) + EncodeTime(14, 3, 9));
    EXPECT_EQ(appended.UidValidity, validity);
    EXPECT_EQ(appended.Uid, 2);
    TMemoryStream back;
    ASSERT_TRUE(imap.RetrieveToStream(appended.Uid, back));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 100,000 bytes.
    EXPECT_TRUE(back.DataString() == message);
    // Both messages count as unseen although UID 2 was just fetched: retrieving a message must not
    // set \Seen.
    EXPECT_EQ(imap.Status("INBOX").Unseen, 2);
    imap.Store("1:2", TqmImapStoreMode::Add, {"\\Seen"});
    EXPECT_EQ(imap.Status("INBOX").Unseen, 0);
    std::vector<std::string> flags;
    // A FETCH response holds the number, the word FETCH and a list in which names and values
    // alternate. For (UID 2 FLAGS (\Seen $Work)) the name FLAGS is found at index 2 and its list
    // read from index 3; the loop bound keeps that next index inside the list.
    imap.OnUntaggedResponse = [&](TComponent*, const TqmImapResponse& AResponse) {
        if (AResponse.Name() == "FETCH" && AResponse.Data.size() == 3)
            for (size_t i = 0; i + 1 < AResponse.Data[2].Items.size(); ++i)
                if (AResponse.Data[2].Items[i].Is("FLAGS"))
                    for (const TqmImapValue& flag : AResponse.Data[2].Items[i + 1].Items)
                        flags.push_back(flag.Text);
    };
    // The last argument asks for the resulting flags to be reported, and the handler above
    // collects them.
    imap.Store("2", TqmImapStoreMode::Remove, {"\\Flagged"}, false);
    // \Recent may come along: this session saw the message arrive.
    std::erase(flags, "\\Recent");
    // UID 2 was appended with \Flagged and $Work, then gained \Seen and lost \Flagged, which
    // leaves these two.
    EXPECT_EQ(flags, (std::vector<std::string>{"\\Seen", "$Work"}));
    // Detached so that later FETCH responses add nothing more to flags.
    imap.OnUntaggedResponse = nullptr;
    const TqmImapCopyResult copied = imap.Copy("1", "Kept");
    EXPECT_GT(copied.UidValidity, 0);
    // Kept was empty, so the copy gets UID 1 there; the message moved next gets UID 2. The fixed
    // UIDs used after selecting Kept follow from this order.
    EXPECT_EQ(copied.DestinationUids, "1");
    const TqmImapCopyResult moved = imap.Move("2", "Kept");
    EXPECT_EQ(moved.SourceUids, "2");
    EXPECT_EQ(moved.DestinationUids, "2");
    // The count falls from 2 to 1 without a new Select, so the client must follow the removals the
    // server reports.
    EXPECT_EQ(imap.Mailbox().Exists, 1);
    imap.Store("1", TqmImapStoreMode::Add, {"\\Deleted"});
    // UID EXPUNGE removes a message only if it is both named and marked \Deleted, hence the Store
    // before it.
    imap.UidExpunge("1");
    EXPECT_EQ(imap.Mailbox().Exists, 0);
    imap.Select("Kept");
    EXPECT_EQ(imap.Mailbox().Exists, 2);
    back.Clear();
    ASSERT_TRUE(imap.RetrieveToStream(2, back));
    EXPECT_TRUE(back.DataString() == message);
    imap.Store("1", TqmImapStoreMode::Add, {"\\Deleted"});
    // A plain EXPUNGE takes every message marked \Deleted. Only UID 1 is marked, so the moved
    // message stays.
    imap.Expunge();
    EXPECT_EQ(imap.Mailbox().Exists, 1);
    imap.Command({"CLOSE"});
    imap.DeleteMailbox("Kept");
    imap.Close();
}

TEST_F(ImapDovecot, SearchesBySubjectWithANonAsciiWordAndByFlags) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    imap.Select("INBOX");
    // With the delivered message as UID 1, these two become UIDs 2 and 3. The first subject is an
    // encoded word, so the server has to decode it to match a search in UTF-8.
    for (const char* subject : {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "plain news"}) {
        const std::string message =
            std::string("From: b@example.org\r\nSubject: ") + subject + "\r\n\r\nbody\r\n";
        TMemoryStream source;
        source.WriteBuffer(message.data(), int64_t(message.size()));
        source.SetPosition(0);
        imap.Append("INBOX", source);
    }
    using S = TqmImapSearch;
    // The lower-case g matches the capital in the subject, since IMAP compares text without regard
    // to case. The literal is split because the final e would extend the \x9f escape.
    EXPECT_EQ(imap.Search(S::Subject("gr\xc3\xbc\xc3\x9f"
                                     "e")),
              (std::vector<int64_t>{2}));
    EXPECT_EQ(imap.Search(S::Subject("K\xc3\xb6ln").And(S::From("b@example.org"))),
              (std::vector<int64_t>{2}));
    // The CRLF inside the word must stay part of the argument and not end the command. The search
    // then simply matches nothing.
    EXPECT_EQ(imap.Search(S::Subject("K\xc3\xb6ln\r\nx")), std::vector<int64_t>{});
    // Only UID 3 is marked, which separates it from UIDs 1 and 2 in the flag searches that follow.
    imap.Store("3", TqmImapStoreMode::Add, {"\\Seen", "$Work"});
    EXPECT_EQ(imap.Search(S::Seen()), (std::vector<int64_t>{3}));
    EXPECT_EQ(imap.Search(S::Unseen()), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(imap.Search(S::Keyword("$Work")), (std::vector<int64_t>{3}));
    // UID 3 matches as seen and UID 1 by its subject; one match is enough for either.
    EXPECT_EQ(imap.Search(S::Or(S::Seen(), S::Subject("hi"))), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(imap.Search(S::Not(S::Uids("1:2"))), (std::vector<int64_t>{3}));
    EXPECT_EQ(imap.Search(S::All().And(S::Larger(1)).And(S::Since(EncodeDate(2000, 1, 1)))),
              (std::vector<int64_t>{1, 2, 3}));
    imap.Close();
}

TEST_F(ImapDovecot, FetchesSummariesOfTheInbox) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    imap.Select("INBOX");
    const std::string message = "From: =?UTF-8?Q?J=C3=B6rg?= <joerg@example.org>\r\n"
                                "To: tim@example.com, ann@example.com\r\n"
                                "Subject: =?UTF-8?Q?K=C3=B6ln?=\r\nMessage-ID: <k@example.org>\r\n"
                                "\r\nbody\r\n";
    TMemoryStream source;
    source.WriteBuffer(message.data(), int64_t(message.size()));
    source.SetPosition(0);
    imap.Append("INBOX", source, {"\\Flagged"}, EncodeDate(2026, 3, 5) + EncodeTime(14, 3, 9));
    // With a batch size of 1 the two UIDs need two fetches, and the results must still come back
    // as one list in the order asked for.
    imap.SetSummaryBatchSize(1);
    const std::vector<TqmImapSummary> summaries = imap.FetchSummariesInBatches({1, 2});
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].Envelope.Subject, "hi");
    // Counted with CRLF line ends: 21 bytes for From, 13 for Subject, 2 for the blank line and 6
    // for the body make 42.
    EXPECT_EQ(summaries[0].Size, 42);
    const TqmImapSummary& second = summaries[1];
    EXPECT_EQ(second.Uid, 2);
    EXPECT_EQ(second.Size, int64_t(message.size()));
    EXPECT_NE(std::find(second.Flags.begin(), second.Flags.end(), "\\Flagged"), second.Flags.end());
    // The dates count in days, so the tolerance of 1e-5 is about 0.86 seconds: rounding passes, a
    // full second off does not.
    EXPECT_NEAR(second.InternalDate, EncodeDate(2026, 3, 5) + EncodeTime(14, 3, 9), 1e-5);
    // The header carries an encoded word; the envelope gives the decoded text.
    EXPECT_EQ(second.Envelope.Subject, "K\xc3\xb6ln");
    ASSERT_EQ(second.Envelope.From.size(), 1u);
    EXPECT_EQ(second.Envelope.From[0].Name, "J\xc3\xb6rg");
    EXPECT_EQ(second.Envelope.From[0].Address, "joerg@example.org");
    EXPECT_EQ(second.Envelope.To.size(), 2u);
    EXPECT_EQ(second.Envelope.MessageId, "<k@example.org>");
    EXPECT_EQ(imap.FetchSummaries("1:*").size(), 2u);
    imap.Close();
}

namespace {

// A message whose attachment is binary, with an alternative text before it.
struct TAttachedMessage {
    std::string Data;
    std::string Encoded;
    std::string Source;
};

TAttachedMessage AttachedMessage() {
    TAttachedMessage message;
    // Since 7 is odd, each run of 256 steps yields every byte value once, NUL, CR and LF among
    // them. The term i / 256 shifts the pattern by one per run: i = 0 gives 0, i = 1 gives 7, i =
    // 256 gives 1.
    for (int i = 0; i < 5000; ++i)
        message.Data += char((i * 7 + i / 256) % 256);
    message.Encoded = TqmEncoder::QuickEncodeString(message.Data, cmBase64);
    // The CRLF before a boundary belongs to the boundary, not to the part. With the encoder's own
    // final line breaks removed, the size the server reports for the part equals Encoded.size().
    while (!message.Encoded.empty() &&
           (message.Encoded.back() == '\n' || message.Encoded.back() == '\r'))
        message.Encoded.pop_back();
    // The nesting fixes the section numbers the test expects: the alternative is 1 with its texts
    // at 1.1 and 1.2, and the attachment is 2.
    message.Source = "From: a@example.org\r\nSubject: attached\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                     "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
                     "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\n"
                     "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>hi</p>\r\n"
                     "--b2--\r\n"
                     "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                     "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                     message.Encoded + "\r\n--b1--\r\n";
    return message;
}

// Returns the UID that the server gave the message, so callers need not assume it. The inbox does
// not have to be selected.
int64_t AppendText(TqmImap& AImap, const std::string& AText) {
    TMemoryStream source;
    source.WriteBuffer(AText.data(), int64_t(AText.size()));
    source.SetPosition(0);
    return AImap.Append("INBOX", source).Uid;
}

} // namespace

TEST_F(ImapDovecot, BodyStructureOfAMultipartAndPartialFetchOfItsAttachment) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    imap.Select("INBOX");
    const TAttachedMessage message = AttachedMessage();
    const int64_t uid = AppendText(imap, message.Source);
    const std::vector<TqmImapSummary> summaries = imap.FetchSummaries(std::to_string(uid));
    ASSERT_EQ(summaries.size(), 1u);
    const TqmImapBodyPart& body = summaries[0].BodyStructure;
    EXPECT_EQ(body.MimeType(), "multipart/mixed");
    ASSERT_EQ(body.Parts.size(), 2u);
    const TqmImapBodyPart& alternative = body.Parts[0];
    EXPECT_EQ(alternative.MimeType(), "multipart/alternative");
    EXPECT_EQ(alternative.Section, "1");
    ASSERT_EQ(alternative.Parts.size(), 2u);
    const TqmImapBodyPart& text = alternative.Parts[0];
    EXPECT_EQ(text.Section, "1.1");
    EXPECT_EQ(text.Encoding, "quoted-printable");
    EXPECT_EQ(text.Parameter("charset"), "utf-8");
    EXPECT_EQ(alternative.Parts[1].MimeType(), "text/html");
    const TqmImapBodyPart& attachment = body.Parts[1];
    EXPECT_EQ(attachment.Section, "2");
    EXPECT_EQ(attachment.MimeType(), "application/octet-stream");
    EXPECT_EQ(attachment.Disposition, "attachment");
    EXPECT_EQ(attachment.FileName(), "data.bin");
    EXPECT_EQ(attachment.Encoding, "base64");
    // The size counts the encoded bytes as stored: 5000 bytes of data make 6668 base64 characters,
    // plus any line breaks between them.
    EXPECT_EQ(attachment.Size, int64_t(message.Encoded.size()));
    // Leaves counts the two texts and the attachment, but not the two multiparts that hold them.
    EXPECT_EQ(body.Leaves().size(), 3u);

    // Only the attachment's bytes cross the wire, against its own size.
    int64_t total = 0;
    imap.OnProgress = [&](TPersistent*, int64_t, int64_t ATotal) { total = ATotal; };
    TMemoryStream decoded, raw, range, greeting;
    ASSERT_TRUE(imap.RetrievePart(uid, attachment, decoded));
    EXPECT_TRUE(decoded.DataString() == message.Data);
    EXPECT_EQ(total, attachment.Size);
    // With false the transfer encoding is left in place and the stored base64 text comes back
    // unchanged.
    ASSERT_TRUE(imap.RetrievePart(uid, attachment, raw, false));
    EXPECT_EQ(raw.DataString(), message.Encoded);
    // Offset and length count from zero in the encoded text, so this asks for its bytes 4 to 11.
    ASSERT_TRUE(imap.RetrieveRange(uid, range, "2", 4, 8));
    EXPECT_EQ(range.DataString(), message.Encoded.substr(4, 8));
    ASSERT_TRUE(imap.RetrievePart(uid, text, greeting));
    EXPECT_EQ(greeting.DataString(), "Gr\xc3\xbc\xc3\x9f"
                                     "e");
    // Past the end of the part: an empty body, still found.
    range.Clear();
    EXPECT_TRUE(imap.RetrieveRange(uid, range, "2", 1 << 20, 8));
    // Cleared before the call, so a size of 0 cannot be confused with the eight bytes of the
    // earlier range.
    EXPECT_EQ(range.Size(), 0);
    imap.Close();
}

TEST_F(ImapDovecot, IdleSeesAMessageThatASecondConnectionAppends) {
    TqmImap imap;
    Configure(imap, "IMAP_PORT", ctNone);
    imap.Open();
    // ID went with the login; Dovecot names itself.
    ASSERT_FALSE(imap.ServerId().empty());
    EXPECT_EQ(imap.ServerId()[0].first, "name");
    imap.Select("INBOX");
    // Atomic because the command handler sets it while the writer thread polls it.
    std::atomic<bool> idling{false};
    imap.OnSendCommand = [&](TComponent*, const std::string& AText) {
        if (AText.find(" IDLE\r\n") != std::string::npos)
            idling = true;
    };
    // Written by the writer thread alone and read only after join, so it needs no lock.
    std::string failure;
    // Waits until IDLE has been sent, for at most 1000 times 10 ms, so that the new message is
    // news to an idling session. Exceptions are caught here because one that left the thread would
    // end the whole program.
    std::thread writer([&] {
        for (int i = 0; i < 1000 && !idling; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        try {
            TqmImap other;
            Configure(other, "IMAP_PORT", ctNone);
            other.Open();
            AppendText(other, "From: b@example.org\r\nSubject: new\r\n\r\nnews\r\n");
            other.Close();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    std::vector<int64_t> exists;
    imap.OnIdleNotification = [&](TComponent*, const TqmImapIdleNotification& ANotification,
                                  bool& AEndIdle) {
        if (ANotification.Kind == TqmImapIdleKind::Exists)
            exists.push_back(ANotification.Number);
        // Looks at the mailbox count rather than the kind of news, so an unrelated notification
        // does not end the wait early.
        AEndIdle = imap.Mailbox().Exists >= 2;
    };
    // Should no news come, the wait must still end.
    const unsigned guard = TqmMessageQueue::Current().SetTimer(20000, [&] { imap.Close(); });
    // An exception must not skip the join below: destroying a thread that is still joinable
    // terminates the program.
    try {
        imap.Idle();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    TqmMessageQueue::Current().KillTimer(guard);
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(exists, std::vector<int64_t>{2});
    // The IDLE ended cleanly: the session serves the next command.
    TqmMailMessage arrived;
    ASSERT_TRUE(imap.Retrieve(2, &arrived));
    EXPECT_EQ(arrived.Subject(), "new");
    imap.Close();
}

// In the clear and over TLS: DONE goes out in the middle of the Stop.
TEST_F(ImapDovecot, CloseStopsIdle) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        TqmImap imap;
        Configure(imap, tls ? "IMAP_TLS_PORT" : "IMAP_PORT", tls ? ctImplicit : ctNone);
        imap.Open();
        imap.Select("INBOX");
        std::string shown;
        imap.OnSendCommand = [&](TComponent*, const std::string& AText) { shown += AText; };
        // The timer fires on this thread's message queue, so Close is called while Idle is still
        // on the stack.
        const unsigned stop = TqmMessageQueue::Current().SetTimer(200, [&] { imap.Close(); });
        try {
            imap.Idle();
            // Being closed from outside must surface as an exception; a normal return would look
            // like an IDLE that ended as planned.
            ADD_FAILURE() << "Idle ended by itself";
        } catch (const EqmSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), WSAENOTSOCK) << e.what();
        }
        // Removed before the object is opened again, so that the timer cannot close the second
        // session.
        TqmMessageQueue::Current().KillTimer(stop);
        EXPECT_TRUE(imap.Stopped());
        EXPECT_FALSE(imap.Active());
        // DONE carries no tag and must directly follow the IDLE line, with no other command
        // between them.
        EXPECT_NE(shown.find(" IDLE\r\nDONE\r\n"), std::string::npos) << shown;
        // Unlike an ordinary Close, a Close during IDLE sends no LOGOUT.
        EXPECT_EQ(shown.find("LOGOUT"), std::string::npos) << shown;
        // The next session opens as ever.
        imap.Open();
        imap.Select("INBOX");
        EXPECT_EQ(imap.Mailbox().Exists, 1);
        imap.Close();
    }
}
