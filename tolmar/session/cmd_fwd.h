// cmd_fwd - the recipient chain and the resolution of local recipients
//
// Every accepted recipient becomes a Fwddata node at the head of the
// channel's chain.  process_address resolves one address or target:
// pipes and files become "special" nodes, remote addresses remote nodes,
// aliases expand (with ":include:" files), and everything else goes to the
// user lookup (cmd_user).  Two loop guards stop runaway expansion: the
// process-wide list of expanded aliases and the per-session list of
// forward files read, with a depth limit on nested forward files.
#pragma once

#include <string>

namespace tolmar {

// add_fwd_u - add a local node with its delivery descriptor; ignore 1 marks
// a node that is only reported (a refused recipient), never delivered
void add_fwd_u(int c, const std::string& path, const std::string& uinfo, const std::string& env, long quota,
               int ignore);
// add_fwd - add a remote node unless the path is already in the chain
void add_fwd(int c, const std::string& path);
// add_fallbacks - add the fallback addresses recorded for the current RCPT
void add_fallbacks(int c);
// fwd_env - the env text of a node made for the current RCPT: "<rcpt>/<from>"
std::string fwd_env(int c);

// process_address - resolve one address or target with the ids given to
// pipes and files; gives the RCPT reply when it finishes first
void process_address(const std::string& addr2, int c, int uid, int gid);
void process_aliasfwds(int c, const std::string& fname);  // an ":include:" file
// process_userfwds - resolve a user's forward file; the number of targets,
// or 0 when the user keeps a copy or the file was not read (missing, or not
// a regular file owned by uid or root and writable only by its owner)
int process_userfwds(int c, const std::string& fname, int uid, int gid, const std::string& dom);
int cmd_add_forward(const std::string& addr, int c, int xconfuid, int xconfgid);  // comma-separated targets
int do_conf_fwds(const std::string& path, const std::string& frompath, int c);
int do_conf_ccs(const std::string& path, const std::string& frompath, int c);

// usrfwdlvl - depth of nested forward files; the user lookup sets it to 0
// before it reads a user's forward file
extern int usrfwdlvl;

int donealiases_check(const std::string& xname, const std::string& dom);
void donealiases_add(const std::string& xname, const std::string& dom);
void donealiases_clear();
int cmd_doneuserfwd(int c, const std::string& fname);
void cmd_adduserfwd(int c, const std::string& fname);
void cmd_clearuserfwds(int c);

}  // namespace tolmar
