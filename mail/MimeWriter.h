// The pieces of text that follow DATA, each ready for the wire: CR LF line
// ends, dot-stuffed lines, no line above 998 bytes, and text outside ASCII
// declared by its charset. MessageBlocks puts them together with the
// attachments' base64 text, block by block.
#pragma once

#include <string>

class MailAttachment;
class MailMessage;

// The header lines and the text part, up to where the first attachment's
// delimiter line would follow.
std::string MessageHead(const MailMessage& message);
// An attachment's delimiter line and part header, up to its base64 text.
std::string PartHead(const MailAttachment& attachment);
// The close delimiter and the end-of-data line ".".
std::string MessageEnd();
