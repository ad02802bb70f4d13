// rulvo - the auto-responder robot: answers a message with a fixed reply
//
// Started by the SMTP server for a robot alias with the message on standard
// input and the envelope sender in MAILFROM.  It scans the header, picks the
// address to answer (Reply-To:, else From:, else Sender:), refuses bounces,
// list mail and other auto-replies, and sends the response file by SMTP to
// 127.0.0.1 port 25 with the null envelope sender.  Errors are printed behind
// "ERROR: " and appended to the log beside the program (rulvo.log); the exit
// status says whether a reply went out or was rightly not sent (0) or failed
// (1).
#pragma once

#include <istream>
#include <string>

namespace rulvo {

// The header lines of the incoming message that count.
struct Headers {
    std::string h_to, h_xrcpt, h_from, o_from, h_sender, h_reply, o_subject;
    std::string h_return = "nobody";  // no Return-Path: header
    bool isbounce = false;            // X-Mailing-List: or X-Autoresponder: seen
};

// scan_headers - read the message from in up to its end or a line "."
void scan_headers(std::istream& in, Headers& h);
// reply_address - Reply-To:, else From:, else Sender:; "" when none
std::string reply_address(const Headers& h);
// just_angle_brackets - text is empty or holds only "<", ">" and blanks
bool just_angle_brackets(const std::string& text);
// is_bounce - every bounce and loop check (each hit logged); mailfrom is the
// MAILFROM variable or nullptr when it is not set
bool is_bounce(const Headers& h, const char* mailfrom);
// fix_email_envelope - the RCPT TO argument for a header address; "" after
// an error line for a blank text or unmatched quotes or brackets
std::string fix_email_envelope(const std::string& addr);

// rulvo_main - the whole program
int rulvo_main(int argc, char** argv);

}  // namespace rulvo
