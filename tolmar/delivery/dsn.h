// dsn - delivery status notifications of the outbound client
//
// After an outbound transaction send_bounce asks send_dsn to tell the sender
// about recipients that failed, were delayed (the warn_user attempt), or were
// relayed to a server that cannot report delivery itself.  The report is an
// RFC 3464 multipart/report: a text part, the message/delivery-status part
// and the queued message (headers only or up to bounce_maxlen kilobytes, by
// RET and bounce_body), queued from the null sender so that a report that
// fails can never produce another one.
#pragma once

#include <string>

namespace tolmar {

struct Out;

// dsn_build - the report text for the record's message, or "" when none is
// due; msgid receives the report's new message id
std::string dsn_build(const Out& o, int dodelay, const std::string& msgfile, std::string& msgid);
// send_dsn - build and queue the report; 1 queued, 0 nothing due or not written
int send_dsn(const Out& o, int dodelay, const std::string& msgfile);
// dsn_orcpt_field - the Original-Recipient value of an ORCPT, with the
// address type put in front only when the ORCPT does not name one
std::string dsn_orcpt_field(const std::string& orcpt);

}  // namespace tolmar
