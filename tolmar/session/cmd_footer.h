// cmd_footer - footers, truncation of an oversized message, the loop alert
//
// Three actions the reception of a message triggers on its way (cmd_data
// calls them through its hooks): a footer chosen by the sender's domain is
// appended to a message that starts here (it came with no Received line);
// a message that outgrows the size limit is cut to its first lines and a
// note, and its sender is told; a probable mail loop is reported to the
// system administrator.  The notices go out through the notice scheme
// (notice.h).  Lines written into the work file are dot-stuffed as the
// received lines are, so neither delivery nor the queue takes a footer's
// "." for the end of the message.
#pragma once

#include <string>

namespace tolmar {

// cmd_addfooter - append the footer of the sender's domain to the open work
// file of channel c
void cmd_addfooter(int c);
// footer_choose - the footer file (tolmar_path in front of a relative name)
// for the sender domain dom, lower case, "" for a sender without one; ""
// when no value and no default fits
std::string footer_choose(const std::string& dom);

// do_truncdata - cut the work file of c to its first 20 lines and the
// truncation note, then send the truncation notice; 0 done, -1 the new work
// file could not be made (failed is set: the message is refused, never
// dispatched without its file)
int do_truncdata(int c, int limit_kb);
// do_truncbounce - the "Failed delivery" notice to the sender of c's message
void do_truncbounce(int c, int limit_kb);

// cmd_alertloop - the loop alert about c's message to the sysadmin
void cmd_alertloop(int c);

// footer_install_hooks - plug the three actions into the DATA reception
void footer_install_hooks();

}  // namespace tolmar
