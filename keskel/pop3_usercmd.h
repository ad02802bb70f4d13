// pop3_usercmd - the manager commands that work on the users of the index
//
// LISTUSERS, DROPALL and DROP (a user's bins copied back into the drop),
// the address and drop-path listings and DELETEMESSAGE.  Each works on a
// scratch session record of its own, released before the next user, and
// leaves alone users that have a session or whose expiry is running.  The
// parameter lists are the command's words in order.
#pragma once

#include <string>
#include <vector>

namespace keskel {

// drop_retry - the copy-backs that waited for a busy drop (pop3_drop), tried
// again from the background work; a user with a session waits for it to end
void drop_retry();
void cmd_users(int c);
void cmd_drop_all(int c);
void cmd_drop_one(int c, const char* text);
// list_users_addresses - words: domain pattern, file; 1 done
int list_users_addresses(int c, const std::vector<std::string>& params);
// list_users_drops - words: name pattern; 1 done
int list_users_drops(int c, const std::vector<std::string>& params);
// list_diff_drops - no words; 1 done
int list_diff_drops(int c, const std::vector<std::string>& params);
// cmd_delete_message - words: user, message number; 1 deleted
int cmd_delete_message(int c, const std::vector<std::string>& params);
// delete_message - mark message n (from 1) of user deleted and commit; 1
// done, else 0 with the reason
int delete_message(const char* user, int n, std::string& reason);

}  // namespace keskel
