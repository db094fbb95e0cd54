#include "Base64.h"
#include "MailFixtures.h"
#include "MailMessage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string delimiter = "-----_0123456789-boundary-9876543210_---\r\n";
const std::string closing = "-----_0123456789-boundary-9876543210_-----\r\n.\r\n";

std::string Head(const std::string& from, const std::string& subject) {
    return "From: " + from +
           "\r\n"
           "Bcc:\r\n"
           "Subject: " +
           subject +
           "\r\n"
           "Date: Tue, 22 Dec 2026 09:15:02 +0100\r\n"
           "Message-ID: <fixed.1@example.org>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"---_0123456789-boundary-9876543210_---\"\r\n"
           "\r\n"
           "\r\n"
           "This is a multi-part message in MIME format\r\n"
           "\r\n" +
           delimiter;
}

std::string TextPart(const std::string& text, const char* charset = "iso-8859-1",
                     const char* encoding = "8bit") {
    return std::string("Content-Type: text/plain; charset=") + charset +
           "\r\n"
           "Content-Transfer-Encoding: " +
           encoding + "\r\n\r\n" + text;
}

// The text part of a message with this body, from its Content-Type line on.
std::string RenderedTextPart(const wxString& body) {
    MailMessage message("", body, "");
    std::vector<std::string> pieces;
    Render(message, &pieces);
    const std::string head = Head("", "");
    EXPECT_EQ(pieces.front().compare(0, head.size(), head), 0);
    return pieces.front().substr(head.size());
}

TEST(MimeWriter, MessageWithoutAttachments) {
    MailMessage message("Quarterly figures", "Hello,\nsee you.", "info@example.org");
    message.AddRecipient("never@header.example");
    std::vector<std::string> pieces;
    const std::string rendered = Render(message, &pieces);
    EXPECT_EQ(rendered, Head("info@example.org", "Quarterly figures") +
                            TextPart("Hello,\r\nsee you.\r\n") + closing);
    ASSERT_EQ(pieces.size(), 2u) << "header and text in one write, the closing in another";
    EXPECT_EQ(pieces[1], closing);
    EXPECT_EQ(rendered.find("never@header"), std::string::npos);
}

TEST(MimeWriter, EmptyFieldsKeepTheirBlank) {
    MailMessage message("", "", "");
    EXPECT_EQ(Render(message), Head("", "") + TextPart("\r\n") + closing);
}

TEST(MimeWriter, OneAttachmentInItsOwnWrites) {
    ScratchDir dir;
    std::string content;
    for (int i = 0; i < 100; ++i)
        content += char(i);
    MailMessage message("s", "t", "a@b.de");
    message.AddAttachment(dir.File("report.pdf", content));
    std::vector<std::string> pieces;
    const std::string rendered = Render(message, &pieces);

    const std::string part =
        "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
        "\r\n"
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\r\n"
        "Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==\r\n";
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], Head("a@b.de", "s") + TextPart("t\r\n"));
    EXPECT_EQ(pieces[1], delimiter);
    EXPECT_EQ(pieces[2], part);
    EXPECT_EQ(pieces[3], closing);
    EXPECT_EQ(rendered, pieces[0] + pieces[1] + pieces[2] + pieces[3]);
}

TEST(MimeWriter, UnreadableFilesLeaveAnEmptyPart) {
    ScratchDir dir;
    MailMessage message("s", "t", "a@b.de");
    message.AddAttachment(dir.Name("deleted.pdf"));
    message.AddAttachment(dir.File("empty.txt", ""));
    message.AddAttachment(dir.Name(""));                   // the directory itself
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);  // nobody writes: opening would block
    message.AddAttachment(dir.Name("fifo"));
    message.AddAttachment(dir.File("x.txt", "x"));
    message.AddAttachment(dir.Name("deleted.pdf"));
    std::vector<std::string> pieces;
    Render(message, &pieces);

    const std::string part =
        "Content-Type: text/plain; name=\"x.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"x.txt\"\r\n"
        "\r\n"
        "eA==\r\n";
    EXPECT_EQ(pieces, (std::vector<std::string>{Head("a@b.de", "s") + TextPart("t\r\n"), delimiter,
                                                delimiter, delimiter, delimiter, delimiter, part,
                                                delimiter, closing}));
}

TEST(MimeWriter, SameFileTwiceGivesTwoParts) {
    ScratchDir dir;
    MailMessage message("s", "t", "a@b.de");
    const wxFileName file = dir.File("twice.png", "PNG");
    message.AddAttachment(file);
    message.AddAttachment(file);
    std::vector<std::string> pieces;
    Render(message, &pieces);
    ASSERT_EQ(pieces.size(), 6u);
    EXPECT_EQ(pieces[2],
              "Content-Type: image/png; name=\"twice.png\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"twice.png\"\r\n"
              "\r\n"
              "UE5H\r\n");
    EXPECT_EQ(pieces[4], pieces[2]);
}

// Pieces are made on demand: a file is read only when its part is asked for,
// so one changed after the pieces before it were taken goes out as it is
// then. The pieces are WriteTo's writes, and the last holds the final dot.
TEST(MimeWriter, PiecesReadEachFileWhenItsPartIsDue) {
    ScratchDir dir;
    MailMessage message("s", "t", "a@b.de");
    message.AddAttachment(dir.File("first.txt", "old"));
    message.AddAttachment(dir.Name("second.txt"));  // not there yet
    message.SetStamp(FixedStamp());

    MessagePieces pieces(message);
    std::vector<std::string> taken(3);
    for (std::string& piece : taken)
        ASSERT_TRUE(pieces.Next(piece));
    dir.File("first.txt", "new");
    dir.File("second.txt", "x");
    for (std::string piece; pieces.Next(piece);) {
        taken.push_back(piece);
        EXPECT_EQ(pieces.AtEnd(), taken.size() == 6) << "at the end with the last piece only";
    }

    // WriteTo now reads first.txt anew; all else is the same.
    std::vector<std::string> written;
    Render(message, &written);
    ASSERT_EQ(written.size(), 6u);
    const std::size_t content = written[2].find("bmV3\r\n");  // "new"
    ASSERT_NE(content, std::string::npos);
    written[2].replace(content, 4, "b2xk");  // "old"
    EXPECT_EQ(taken, written);
    EXPECT_NE(taken[4].find("eA==\r\n"), std::string::npos) << "second.txt as it came: x";
    EXPECT_EQ(taken[5], closing);
}

// sysfs gives 4096 as the length of a file of a few bytes, as a file that
// shrank while the message was written would.
TEST(MimeWriter, FileShorterThanItsLengthEncodesWhatWasRead) {
    const char* path = "/sys/devices/system/cpu/online";
    std::string content;
    if (FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        content.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    if (content.empty() || wxFileName(path).GetSize() <= content.size())
        GTEST_SKIP() << path << " does not overstate its length here";

    MailAttachment attachment{wxFileName(path)};
    PieceStream out;
    attachment.WriteTo(out);
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    EXPECT_EQ(out.All(),
              "Content-Type: application/octet-stream; name=\"online\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"online\"\r\n"
              "\r\n" +
                  EncodeBase64(data, content.size()) + "\r\n");
}

// A large file is read and encoded a block at a time (54 x 4096 bytes); the
// blocks' encodings join up to the encoding of the whole.
TEST(MimeWriter, LargeFilesEncodeAsOne) {
    ScratchDir dir;
    for (const std::size_t size : {221183u, 221184u, 221185u, 1000003u}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = char(i * 2654435761u >> 13);
        MailAttachment attachment(dir.File("large.bin", content));
        const auto* data = reinterpret_cast<const unsigned char*>(content.data());
        EXPECT_TRUE(attachment.BodyPart() ==
                    "Content-Type: application/octet-stream; name=\"large.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"large.bin\"\r\n"
                    "\r\n" +
                        EncodeBase64(data, size) + "\r\n")
            << size << " bytes";
    }
}

TEST(MimeWriter, Base64LineOf54BytesEndsWithBreak) {
    ScratchDir dir;
    MailAttachment attachment(dir.File("block", std::string(54, 'a')));
    PieceStream out;
    attachment.WriteTo(out);
    ASSERT_EQ(out.pieces.size(), 1u);
    EXPECT_EQ(out.All(),
              "Content-Type: application/octet-stream; name=\"block\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"block\"\r\n"
              "\r\n" +
                  Bytes("YWFh", 18) + "\r\n\r\n");
}

TEST(MimeWriter, AttachmentNames) {
    const struct {
        const char* fileUtf8;
        const char* contentType;
        const char* disposition;
    } cases[] = {
        {"NOTES", "application/octet-stream; name=\"NOTES\"", "filename=\"NOTES\""},
        {"archive.tar.gz", "application/octet-stream; name=\"archive.tar.gz\"",
         "filename=\"archive.tar.gz\""},
        {"say \"hi\" \\o.txt", "text/plain; name=\"say \\\"hi\\\" \\\\o.txt\"",
         "filename=\"say \\\"hi\\\" \\\\o.txt\""},
        {"two\nlines.txt", "text/plain; name=\"two lines.txt\"", "filename=\"two lines.txt\""},
        {"esc\x1B[31m.txt", "text/plain; name=\"esc [31m.txt\"", "filename=\"esc [31m.txt\""},
        // ISO-8859-1 names go out in that charset, others in UTF-8.
        {"Bericht f\xC3\xBCr M\xC3\xA4rz.pdf",
         "application/pdf; name=\"=?iso-8859-1?B?QmVyaWNodCBm/HIgTeRyei5wZGY=?=\"",
         "filename*=iso-8859-1''Bericht%20f%FCr%20M%E4rz.pdf"},
        {"Preis \xE2\x82\xAC.txt", "text/plain; name=\"=?utf-8?B?UHJlaXMg4oKsLnR4dA==?=\"",
         "filename*=utf-8''Preis%20%E2%82%AC.txt"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        MailAttachment attachment(dir.File(c.fileUtf8, "x"));
        PieceStream out;
        attachment.WriteTo(out);
        EXPECT_EQ(out.All(), std::string("Content-Type: ") + c.contentType +
                                 "\r\n"
                                 "Content-Transfer-Encoding: base64\r\n"
                                 "Content-Disposition: attachment; " +
                                 c.disposition + "\r\n\r\neA==\r\n")
            << c.fileUtf8;
    }
}

TEST(MimeWriter, MessageText) {
    const struct {
        const char* why;
        const char* bodyUtf8;
        std::string part;
    } cases[] = {
        {"LF becomes CR LF, CR LF out at the end", "a\nb", TextPart("a\r\nb\r\n")},
        {"CR LF and a lone CR too", "a\r\nb\rc\n\r", TextPart("a\r\nb\r\nc\r\n\r\n\r\n")},
        {"a final line break gives an empty last line", "a\n", TextPart("a\r\n\r\n")},
        {"lines starting with a dot get one more", "first\n.\n.dot\n..",
         TextPart("first\r\n..\r\n..dot\r\n...\r\n")},
        {"ISO-8859-1 text as its bytes",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         TextPart("Gr\xFC\xDF"
                  "e\r\n")},
        {"a euro sign makes the text UTF-8", "5 \xE2\x82\xAC f\xC3\xBCr",
         TextPart("5 \xE2\x82\xAC f\xC3\xBCr\r\n", "utf-8")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RenderedTextPart(wxString::FromUTF8(c.bodyUtf8)), c.part) << c.why;
}

TEST(MimeWriter, LongLinesGoOutQuotedPrintable) {
    const std::string x998(998, 'x');
    EXPECT_EQ(RenderedTextPart(x998), TextPart(x998 + "\r\n")) << "998 bytes still fit";

    // 999 bytes: soft breaks after 75 characters.
    EXPECT_EQ(
        RenderedTextPart(x998 + "x\nnext"),
        TextPart(Bytes(std::string(75, 'x') + "=\r\n", 13) + std::string(24, 'x') + "\r\nnext\r\n",
                 "iso-8859-1", "quoted-printable"));

    // A leading dot would make 998 into 999 bytes on the wire.
    const std::string dotted = "." + std::string(997, 'x');
    EXPECT_NE(RenderedTextPart(dotted).find("quoted-printable"), std::string::npos);

    // Encoded bytes are never split by a soft break; '=', high bytes and a
    // blank at the end of a line are encoded; a dot at the start of a soft
    // line is doubled.
    const std::string line = std::string(73, 'a') + "=" + std::string(73, 'b') + "." +
                             std::string(900, 'c') + "\xC3\xA4 ";
    const std::string part = RenderedTextPart(wxString::FromUTF8(line));
    EXPECT_EQ(part.substr(0, part.find("\r\n\r\n") + 4),
              TextPart("", "iso-8859-1", "quoted-printable"));
    EXPECT_NE(
        part.find("\r\n" + std::string(73, 'a') + "=\r\n=3D" + std::string(72, 'b') + "=\r\nb.cc"),
        std::string::npos);
    EXPECT_NE(part.find("=E4=20\r\n"), std::string::npos);
    const std::string stuffed = "x\n" + std::string(75, 'y') + "." + std::string(998, 'z');
    EXPECT_NE(RenderedTextPart(stuffed).find("=\r\n..zzz"), std::string::npos);
}

// A text line that reads as the boundary would end the text part early and
// turn the rest of the text into a part of its own; 8bit data may not hold a
// NUL (RFC 2045 2.8).
TEST(MimeWriter, LinesThat8bitCannotCarryGoOutQuotedPrintable) {
    EXPECT_EQ(RenderedTextPart(wxString::FromUTF8("x\0y", 3)),
              TextPart("x=00y\r\n", "iso-8859-1", "quoted-printable"));
    const std::string delimiter = "-----_0123456789-boundary-9876543210_---";
    EXPECT_EQ(RenderedTextPart("quoted:\n" + delimiter + "--\nend"),
              TextPart("quoted:\r\n=2D" + delimiter.substr(1) + "--\r\nend\r\n", "iso-8859-1",
                       "quoted-printable"));
    // No soft line of quoted-printable starts with "-" either.
    const std::string part =
        RenderedTextPart(std::string(1000, 'x') + "\n" + std::string(200, '-'));
    EXPECT_EQ(part.find("\r\n-"), std::string::npos) << part;
    // Dashes elsewhere keep the text 8bit.
    EXPECT_EQ(RenderedTextPart(wxString::FromUTF8("-- \nGru\xC3\x9F")),
              TextPart("-- \r\nGru\xDF\r\n"));
}

TEST(MimeWriter, Subject) {
    const std::string longAscii(1200, 's');
    const struct {
        const char* why;
        std::string subjectUtf8;
        std::string line;
    } cases[] = {
        {"ASCII stays", "Invoice 42 = paid", "Invoice 42 = paid"},
        {"text that looks encoded is encoded",
         "=?utf-8?B?SGk=?=", "=?iso-8859-1?B?PT91dGYtOD9CP1NHaz0/PQ==?="},
        {"line breaks become blanks", "two\r\nlines\nhere", "two  lines here"},
        {"so do the other control characters, tab aside", "\x1B[2Jbell\a del\x7F\ttab",
         " [2Jbell  del \ttab"},
        {"also inside an encoded-word", "\x1B\xC3\xBC", "=?iso-8859-1?B?IPw=?="},
        {"ISO-8859-1 as an encoded-word",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "=?iso-8859-1?B?R3L832U=?="},
        {"a euro sign makes it UTF-8", "Preis 5 \xE2\x82\xAC", "=?utf-8?B?UHJlaXMgNSDigqw=?="},
        // 36 bytes a word; the 'ü' that would be split moves to the second word.
        {"UTF-8 characters stay whole, long subjects fold",
         std::string(35, 'a') + "\xC3\xBC\xE2\x82\xAC",
         "=?utf-8?B?" + Bytes("YWFh", 11) + "YWE=?=\r\n =?utf-8?B?w7zigqw=?="},
        {"a line above 998 bytes is folded too", longAscii,
         Bytes("=?iso-8859-1?B?" + Bytes("c3Nz", 12) + "?=\r\n ", 33) + "=?iso-8859-1?B?" +
             Bytes("c3Nz", 4) + "?="},
    };
    for (const auto& c : cases) {
        MailMessage message(wxString::FromUTF8(c.subjectUtf8), "", "");
        const std::string rendered = Render(message);
        const std::string expected = "\r\nSubject: " + c.line + "\r\nDate: ";
        EXPECT_NE(rendered.find(expected), std::string::npos) << c.why << "\n" << rendered;
    }
}

TEST(MimeWriter, SenderLineBreaksBecomeBlanks) {
    MailMessage message("s", "", "a@b.de\r\nBcc: victim@example.org");
    EXPECT_EQ(Render(message).substr(0, 47), "From: a@b.de  Bcc: victim@example.org\r\nBcc:\r\nSu");
}

}  // namespace
