// msgstate - what the list server knows of the message being handled
//
// One record, `message`, holds the header values and flags of the message
// that the intake is handling; the intake fills it (process_headers) and
// clears it at the start of each message (msg_clear), the command reader and
// the mail client read and set its flags.  Nothing in it outlives the message
// except what the intake itself keeps.  Also the name of the list being
// served (its bare name with "-request"), which the intake sets per list and
// the mail client writes into X-listMember and the footer variables.
#pragma once

#include <string>

namespace brusk {

// Drop modes: the kind of address a drop belongs to.
enum DropMode { M_LIST = 0, M_REQUEST = 1, M_BOUNCE = 2, M_MAISER = 3 };

struct MsgState {
    std::string h_from;         // From:
    std::string h_to;           // To:
    std::string h_subject;      // Subject:
    std::string h_replyto;      // Reply-To:
    std::string h_recent;       // Resent-From:
    std::string h_returnpath;   // Return-Path:
    std::string h_mailinglist;  // X-Mailing-List:
    std::string h_approved;     // X-BRUSK-Approved:
    std::string h_content;      // Content-Type:
    std::string h_user;         // the sender: Resent-From, else Reply-To, else From
    bool isbounce = false;        // a bounce or a loop: never answered
    bool isapproved = false;      // the message carries the list password
    bool remove_approve = false;  // the post's first body line was an "approved" line
    bool donesub = false;         // the post's first body line (un)subscribed
    bool cut_short = false;       // a stop cut its post short: it is taken up again at the next start
};

extern MsgState message;

// msg_clear - forget everything of the last message
void msg_clear();

// serving_set - the name of the list being served ("" for none); serving -
// that name
void serving_set(const std::string& name);
const std::string& serving();

}  // namespace brusk
