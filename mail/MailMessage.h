// The one message of a send and its rendering as multipart MIME.
//
// The send window (or zepo-send) builds a MailMessage from the user's subject,
// text and sender, adds the typed recipient, the attachment files and the
// addresses of the recipient-list files, and hands it to the SMTP client,
// which takes the recipients for RCPT TO from its envelope (Envelope.h, the
// one walk over them) and, after DATA, sends the message block by block
// (MessageBlocks). Recipients travel only in the envelope: the header carries
// From, an empty Bcc, Subject, Date and Message-ID.
//
// Addresses are bytes as they go on the wire. Each attachment file is opened
// when it is added and held open by the message until the message is
// destroyed: every transaction of the mailing reads that open file.
#pragma once

#include "Files.h"

#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class MailMessage;

// One attachment file with the MIME type chosen from its extension, and the
// file itself once Open has opened it: the attachment owns the descriptor from
// then until it is destroyed (with its message). Each part is read from that
// open file from its start, so every transaction of a mailing sends the same
// bytes, whatever becomes of the path meanwhile. Moves, never copies.
class MailAttachment {
public:
    // The type from the name alone; no file is opened.
    explicit MailAttachment(const wxFileName& fileName);

    const wxFileName& GetFileName() const { return fileName; }
    const std::string& GetType() const { return type; }
    const std::string& GetSubtype() const { return subtype; }
    // Opens the file for reading; false when it is not a regular file that
    // this process may read.
    bool Open();
    // The open file; none (!IsOpen()) before Open.
    const OpenFile& File() const { return file; }

private:
    wxFileName fileName;
    std::string type;
    std::string subtype;
    OpenFile file;
};

// The values of the Date and Message-ID header lines.
struct MessageStamp {
    std::string date;       // RFC 5322 date-time, e.g. "Tue, 22 Dec 2026 09:15:02 +0100"
    std::string messageId;  // RFC 5322 msg-id with its angle brackets
};

// The date-time of RFC 5322 for the moment `when`, in local time with its
// offset, English day and month names whatever the locale.
std::string FormatMessageDate(std::time_t when);

// A fresh stamp for now: the date of now and a Message-ID unique for every
// call (time, process, random part) at the domain of sender, or localhost
// when the sender has none.
MessageStamp MakeMessageStamp(const std::string& sender);

class MailMessage {
public:
    // sender is kept as wire text (ToWireText); subject and body are encoded
    // when the message is written.
    MailMessage(const wxString& subject, const wxString& body, const wxString& sender);

    // The sender as bytes for MAIL FROM and the From line. The sender and
    // every recipient are kept with CR and LF replaced by blanks, so none
    // can end a command or header line early.
    const std::string& GetSender() const { return sender; }
    const wxString& GetSubject() const { return subject; }
    const wxString& GetBody() const { return body; }

    // An address read from a recipient-list file that holds no control
    // character, as none that IsValidAddress admits does: stored as it is,
    // without looking at its bytes again.
    void AddCheckedListRecipient(std::string_view address);
    // Room for about count more list addresses of bytes bytes in all, so that
    // a long list is stored without growing its storage step by step.
    void ReserveListRecipients(std::size_t count, std::size_t bytes);
    // The recipient typed in the main window; stored also when empty.
    void AddRecipient(std::string address);
    // Opens the file and adds it as an attachment, held open until the
    // message is destroyed; false, and nothing added, when it is not a
    // regular file that this process may read.
    bool AddAttachment(const wxFileName& fileName);

    // Every recipient has a place: the addresses of recipient-list files
    // first, in the order they were read, then the typed recipient.
    std::size_t GetRecipientCount() const { return listEnds.size() + recipients.size(); }
    // The address at place i, i below GetRecipientCount(); valid until the
    // message changes.
    std::string_view RecipientAt(std::size_t i) const;
    const std::vector<MailAttachment>& GetAttachments() const { return attachments; }

    // Date and Message-ID. Unless set before, the first MessageBlocks makes
    // them, and every later one reuses them: one message written again for a
    // further transaction of the same send, or a mailing taken up again, is
    // the same message.
    void SetStamp(const MessageStamp& stamp);
    const MessageStamp& GetStamp() const { return stamp; }

private:
    friend class MessageBlocks;  // fixes the stamp

    // Makes what is missing of the stamp.
    void FixStamp();
    // Where list address i ends in listBytes.
    std::size_t ListEnd(std::size_t i) const;
    // RecipientAt for a typed recipient, or in a list of 4 GiB or more.
    std::string_view RecipientAtSlowly(std::size_t i) const;
    // Records the end of the list address of length bytes just appended.
    void NoteListEnd(std::size_t length);

    wxString subject;
    wxString body;
    std::string sender;
    // The addresses of recipient-list files, packed end to end: a list of a
    // million addresses would otherwise cost a million heap blocks.
    std::string listBytes;
    // Where each address ends in listBytes, modulo 2^32: four bytes an
    // address instead of eight, a sixth of what a long list holds.
    std::vector<std::uint32_t> listEnds;
    // The addresses whose end passed a multiple of 2^32, in order: empty
    // unless the list holds 4 GiB.
    std::vector<std::size_t> listWraps;
    std::vector<std::string> recipients;
    std::vector<MailAttachment> attachments;
    MessageStamp stamp;
};

// Inline for the reading of a long list and the walk over it (the
// envelope's repeat check).
inline void MailMessage::AddCheckedListRecipient(std::string_view address) {
    listBytes.append(address);
    NoteListEnd(address.size());
}

inline void MailMessage::NoteListEnd(std::size_t length) {
    const std::size_t end = listBytes.size();
    const std::size_t begin = end - length;
    // An address is shorter than 4 GiB (a string of a file counts its bytes
    // in 32 bits), so it passes at most one multiple of 2^32.
    if (end >> 32 != begin >> 32)
        listWraps.push_back(listEnds.size());
    listEnds.push_back(static_cast<std::uint32_t>(end));
}

inline std::string_view MailMessage::RecipientAt(std::size_t i) const {
    if (i >= listEnds.size() || !listWraps.empty())
        return RecipientAtSlowly(i);
    const std::size_t begin = i == 0 ? 0 : listEnds[i - 1];
    return std::string_view(listBytes.data() + begin, listEnds[i] - begin);
}
