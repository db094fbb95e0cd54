#include "Base64.h"
#include "MailFixtures.h"
#include "MailMessage.h"
#include "MessageBlocks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
    const std::string rendered = Render(message);
    const std::string head = Head("", "");
    EXPECT_EQ(rendered.compare(0, head.size(), head), 0);
    EXPECT_EQ(rendered.compare(rendered.size() - closing.size(), closing.size(), closing), 0);
    return rendered.substr(head.size(), rendered.size() - head.size() - closing.size());
}

TEST(MimeWriter, MessageWithoutAttachments) {
    MailMessage message("Quarterly figures", "Hello,\nsee you.", "info@example.org");
    message.AddRecipient("never@header.example");
    std::vector<std::string> pieces;
    const std::string rendered = Render(message, &pieces);
    EXPECT_EQ(rendered, Head("info@example.org", "Quarterly figures") +
                            TextPart("Hello,\r\nsee you.\r\n") + closing);
    EXPECT_EQ(pieces.size(), 1u) << "a short message is one block, one write";
    EXPECT_EQ(rendered.find("never@header"), std::string::npos);
}

TEST(MimeWriter, EmptyFieldsKeepTheirBlank) {
    MailMessage message("", "", "");
    EXPECT_EQ(Render(message), Head("", "") + TextPart("\r\n") + closing);
}

std::string Part(const std::string& contentType, const std::string& filename,
                 const std::string& base64) {
    return delimiter + "Content-Type: " + contentType +
           "\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"" +
           filename + "\"\r\n\r\n" + base64 + "\r\n";
}

TEST(MimeWriter, OneAttachment) {
    ScratchDir dir;
    std::string content;
    for (int i = 0; i < 100; ++i)
        content += char(i);
    MailMessage message("s", "t", "a@b.de");
    message.AddAttachment(dir.File("report.pdf", content));
    EXPECT_EQ(
        Render(message),
        Head("a@b.de", "s") + TextPart("t\r\n") +
            Part("application/pdf; name=\"report.pdf\"", "report.pdf",
                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\r\n"
                 "Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==") +
            closing);
}

// Every part carries its header lines: a 0-byte file is a part with an empty
// body. What cannot be read when it is added (not there, a folder, a FIFO
// that nobody writes: opening it would block) never gets into the message.
TEST(MimeWriter, EveryPartHasItsHeaderLines) {
    ScratchDir dir;
    MailMessage message("s", "t", "a@b.de");
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    for (const char* unreadable : {"deleted.pdf", "", "fifo"})
        EXPECT_FALSE(message.AddAttachment(dir.Name(unreadable))) << unreadable;
    EXPECT_TRUE(message.AddAttachment(dir.File("empty.txt", "")));
    EXPECT_TRUE(message.AddAttachment(dir.File("x.txt", "x")));
    EXPECT_EQ(message.GetAttachments().size(), 2u);
    EXPECT_EQ(Render(message), Head("a@b.de", "s") + TextPart("t\r\n") +
                                   Part("text/plain; name=\"empty.txt\"", "empty.txt", "") +
                                   Part("text/plain; name=\"x.txt\"", "x.txt", "eA==") + closing);
}

// A read error cannot be taken back, wherever it comes: at a file's first
// read the message would go out without the file, later with the file cut
// short. The message stops there, without the end-of-data line, so that no
// server delivers it, and Failed names the file.
TEST(MimeWriter, AReadErrorEndsTheMessage) {
    for (const std::size_t blocksBefore : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(blocksBefore) + " blocks before the error");
        ScratchDir dir;
        MailMessage message("s", "t", "a@b.de");
        message.AddAttachment(dir.File("first.txt", "1"));
        message.AddAttachment(dir.File("large.bin", NoiseBytes(3 * MessageBlocks::blockSize, 5)));
        message.AddAttachment(dir.File("last.txt", "3"));
        message.SetStamp(FixedStamp());
        MessageBlocks blocks(message);
        std::string rendered;
        std::string_view block;
        for (std::size_t i = 0; i < blocksBefore; ++i) {
            ASSERT_TRUE(blocks.Next(block));
            rendered += block;
        }
        ASSERT_EQ(FailReadsOf(dir.Path("large.bin")), 1);
        while (blocks.Next(block))
            rendered += block;
        ASSERT_NE(blocks.Failed(), nullptr);
        EXPECT_EQ(blocks.Failed()->GetFileName().GetFullName(), "large.bin");
        EXPECT_FALSE(blocks.AtEnd());
        EXPECT_FALSE(blocks.Next(block)) << "nothing after the failure";
        EXPECT_EQ(rendered.find("last.txt"), std::string::npos);
        EXPECT_EQ(rendered.find("\r\n.\r\n"), std::string::npos) << "no end-of-data line";
        EXPECT_LE(rendered.size(), blocksBefore * MessageBlocks::blockSize);
    }
}

TEST(MimeWriter, SameFileTwiceGivesTwoParts) {
    ScratchDir dir;
    MailMessage message("s", "t", "a@b.de");
    const wxFileName file = dir.File("twice.png", "PNG");
    message.AddAttachment(file);
    message.AddAttachment(file);
    const std::string part = Part("image/png; name=\"twice.png\"", "twice.png", "UE5H");
    EXPECT_EQ(Render(message), Head("a@b.de", "s") + TextPart("t\r\n") + part + part + closing);
}

// Blocks are made on demand, each at most blockSize and as full as whole
// lines allow, and the last holds the final dot.
TEST(MimeWriter, BlocksAreAsFullAsWholeLinesAllow) {
    ScratchDir dir;
    MailMessage message("s", "t", "a@b.de");
    message.AddAttachment(dir.File("large.bin", NoiseBytes(MessageBlocks::blockSize, 3)));
    message.AddAttachment(dir.File("second.txt", "x"));
    message.SetStamp(FixedStamp());

    MessageBlocks blocks(message);
    std::vector<std::string> taken;
    for (std::string_view block; blocks.Next(block);) {
        taken.emplace_back(block);
        EXPECT_EQ(blocks.AtEnd(), block.find("\r\n.\r\n") != std::string_view::npos);
    }
    EXPECT_TRUE(blocks.AtEnd());
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_GT(taken[0].size(), MessageBlocks::blockSize - 74) << "as full as whole lines allow";

    std::vector<std::string> written;
    Render(message, &written);
    EXPECT_EQ(taken, written);
    for (const std::string& b : written)
        EXPECT_LE(b.size(), MessageBlocks::blockSize);
}

// Each MessageBlocks of one message (one per transaction of a mailing) reads
// the files the message holds open, from their start, up to the length each
// had when it was opened: a path deleted, or another file put in its place,
// changes nothing, and a file grown goes out as it was. A file cut short
// meanwhile ends the message without the end-of-data line (a server then
// drops it), in the transaction under way as in any later one.
TEST(MimeWriter, EveryTransactionSendsTheFilesAsTheyWereOpened) {
    const std::size_t size = 3 * MessageBlocks::blockSize;
    const struct Case {
        const char* name;
        int transaction;           // in which the file changes: 0 or 1
        std::size_t blocksBefore;  // of it, before the change
        void (*change)(const ScratchDir& dir, const std::string& bytes);
        bool cut;  // shorter than it was: a read error from the change on
    } cases[] = {
        {"deleted while its part goes out", 0, 1,
         [](const ScratchDir& dir, const std::string&) {
             std::remove(dir.Path("data.bin").c_str());
         },
         false},
        {"replaced between transactions", 1, 0,
         [](const ScratchDir& dir, const std::string&) {
             dir.File("other.bin", NoiseBytes(MessageBlocks::blockSize, 4));
             std::rename(dir.Path("other.bin").c_str(), dir.Path("data.bin").c_str());
         },
         false},
        {"grown while its part goes out", 0, 1,
         [](const ScratchDir& dir, const std::string& bytes) {
             dir.File("data.bin", bytes + std::string(5000, 'x'));
         },
         false},
        {"cut short before its first read", 0, 0,
         [](const ScratchDir& dir, const std::string& bytes) {
             dir.File("data.bin", bytes.substr(0, 1000));
         },
         true},
        {"cut short while its part goes out", 0, 1,
         [](const ScratchDir& dir, const std::string& bytes) {
             dir.File("data.bin", bytes.substr(0, bytes.size() / 2));
         },
         true},
        {"cut short between transactions", 1, 0,
         [](const ScratchDir& dir, const std::string& bytes) {
             dir.File("data.bin", bytes.substr(0, bytes.size() - 1));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        MailMessage message("s", "t", "a@b.de");
        const std::string bytes = NoiseBytes(size, 9);
        ASSERT_TRUE(message.AddAttachment(dir.File("data.bin", bytes)));
        const std::string whole = Render(message);

        for (int transaction = 0; transaction < 2; ++transaction) {
            SCOPED_TRACE("transaction " + std::to_string(transaction + 1));
            MessageBlocks blocks(message);
            std::string rendered;
            std::string_view block;
            if (transaction == c.transaction) {
                for (std::size_t i = 0; i < c.blocksBefore; ++i) {
                    ASSERT_TRUE(blocks.Next(block));
                    rendered += block;
                }
                c.change(dir, bytes);
            }
            while (blocks.Next(block))
                rendered += block;
            const bool failed = c.cut && transaction >= c.transaction;
            EXPECT_EQ(blocks.Failed() != nullptr, failed);
            EXPECT_EQ(blocks.AtEnd(), !failed);
            if (failed)
                EXPECT_EQ(rendered.find("\r\n.\r\n"), std::string::npos) << "no end-of-data line";
            else
                EXPECT_TRUE(rendered == whole) << "the file as it was opened";
        }
    }
}

// sysfs gives 4096 as the length of a file of a few bytes, as a file cut
// short since it was opened would: a read error, never a part cut short.
TEST(MimeWriter, FileShorterThanItsLengthIsAReadError) {
    const char* path = "/sys/devices/system/cpu/online";
    std::string content;
    if (FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        content.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    if (content.empty() || wxFileName(path).GetSize() <= content.size())
        GTEST_SKIP() << path << " does not overstate its length here";

    MailMessage message("s", "t", "a@b.de");
    ASSERT_TRUE(message.AddAttachment(wxFileName(path)));
    message.SetStamp(FixedStamp());
    MessageBlocks blocks(message);
    std::string all;
    for (std::string_view block; blocks.Next(block);)
        all += block;
    EXPECT_NE(blocks.Failed(), nullptr);
    EXPECT_EQ(all.find("\r\n.\r\n"), std::string::npos) << "no end-of-data line";
}

// A file's base64 lines run on across block ends; the files here end on the
// last whole line a block holds, one byte before and one after it, and
// likewise a block further on. Small files before and after share blocks.
TEST(MimeWriter, AttachmentsAcrossBlockEnds) {
    ScratchDir dir;
    const std::string before = Head("a@b.de", "s") + TextPart("t\r\n") +
                               Part("text/plain; name=\"a.txt\"", "a.txt", "YQ==");
    const std::string header =
        Part("application/octet-stream; name=\"large.bin\"", "large.bin", "");
    const std::string after = Part("text/plain; name=\"z.txt\"", "z.txt", "eg==") + closing;
    // The bytes of the first block's whole lines of large.bin.
    const std::size_t first =
        (MessageBlocks::blockSize - before.size() - (header.size() - 2)) / 74 * 54;
    const std::size_t perBlock = MessageBlocks::blockSize / 74 * 54;
    for (const std::size_t size : {first - 1, first, first + 1, first + perBlock - 1,
                                   first + perBlock, first + perBlock + 1}) {
        const std::string content = NoiseBytes(size, unsigned(size));
        MailMessage message("s", "t", "a@b.de");
        message.AddAttachment(dir.File("a.txt", "a"));
        message.AddAttachment(dir.File("large.bin", content));
        message.AddAttachment(dir.File("z.txt", "z"));
        std::vector<std::string> blocks;
        const std::string rendered = Render(message, &blocks);
        const auto* data = reinterpret_cast<const unsigned char*>(content.data());
        const std::string base64 = EncodeBase64(data, size);
        EXPECT_TRUE(rendered ==
                    before + header.substr(0, header.size() - 2) + base64 + "\r\n" + after)
            << size << " bytes";
        const std::size_t full = size <= first ? 1 : 2;  // blocks that large.bin fills
        ASSERT_GE(blocks.size(), full) << size;
        for (std::size_t i = 0; i < blocks.size(); ++i)
            EXPECT_LE(blocks[i].size(), MessageBlocks::blockSize) << size << " block " << i;
        if (size == first || size == first + perBlock) {
            EXPECT_EQ(blocks.size(), full + 1) << size << ": the part's end opens a block";
        }
    }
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
        {"Preis=?.txt", "text/plain; name=\"Preis=?.txt\"", "filename=\"Preis=?.txt\""},
        // A name that reads as an encoded-word would arrive as another name.
        {"=?utf-8?Q?x?=.txt", "text/plain; name=\"=?iso-8859-1?B?PT91dGYtOD9RP3g/PS50eHQ=?=\"",
         "filename*=iso-8859-1''%3D%3Futf-8%3FQ%3Fx%3F%3D.txt"},
        // ISO-8859-1 names go out in that charset, others in UTF-8.
        {"Bericht f\xC3\xBCr M\xC3\xA4rz.pdf",
         "application/pdf; name=\"=?iso-8859-1?B?QmVyaWNodCBm/HIgTeRyei5wZGY=?=\"",
         "filename*=iso-8859-1''Bericht%20f%FCr%20M%E4rz.pdf"},
        {"Preis \xE2\x82\xAC.txt", "text/plain; name=\"=?utf-8?B?UHJlaXMg4oKsLnR4dA==?=\"",
         "filename*=utf-8''Preis%20%E2%82%AC.txt"},
    };
    ScratchDir dir;
    const std::string head = Head("", "") + TextPart("\r\n");
    for (const auto& c : cases) {
        MailMessage message("", "", "");
        message.AddAttachment(dir.File(c.fileUtf8, "x"));
        EXPECT_EQ(Render(message), head + delimiter + "Content-Type: " + c.contentType +
                                       "\r\n"
                                       "Content-Transfer-Encoding: base64\r\n"
                                       "Content-Disposition: attachment; " +
                                       c.disposition + "\r\n\r\neA==\r\n" + closing)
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
        // Only what a reader could decode as an encoded-word is encoded:
        // "=?", a charset, "?", B or Q, "?", the text, "?=".
        {"a bare =? stays", "Preis=? x =?y", "Preis=? x =?y"},
        {"so does one without B or Q", "=?utf-8?X?a?=", "=?utf-8?X?a?="},
        {"or without its end", "=?utf-8?B?SGk=", "=?utf-8?B?SGk="},
        {"text that reads as an encoded-word is encoded",
         "=?utf-8?B?SGk=?=", "=?iso-8859-1?B?PT91dGYtOD9CP1NHaz0/PQ==?="},
        // Python decodes each of these.
        {"also in the middle of a word, in q", "a=?utf-8?q?x?=b",
         "=?iso-8859-1?B?YT0/dXRmLTg/cT94Pz1i?="},
        {"also with an empty charset and text", "=?\?b?\?=", "=?iso-8859-1?B?PT8/Yj8/PQ==?="},
        {"also after a =? that begins none",
         "=?x =?a?Q?b?=", "=?iso-8859-1?B?PT94ID0/YT9RP2I/PQ==?="},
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
