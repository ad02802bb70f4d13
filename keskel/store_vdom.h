// store_vdom - the POP side's virtual-domain table and name mappings
//
// Each virtual domain has a prefix (user names of the domain are the prefix,
// the separator and the name), a local IP address or a name suffix, the
// domain name and a drop path.  ini_readp rebuilds the table from the legacy
// vdomain lines at every load, together with the table of per-domain
// password files (vdomain_passwd: domain and file).  The separator is the
// first character of vdomain_separator, read once per process.
#pragma once

#include <string>

extern int gvdms;  // 1 when at least one virtual domain is configured

int init_vdm();
int add_vdomain(const char* line);
void vpath_init();
void vpath_add(const char* line);
// vpath_get - password file of a domain (case-insensitive), "" when none
std::string vpath_get(const char* domain);
// vdm_sep - the separator character
char vdm_sep();
int vdm_count();

// vdm - the name after the first separator (with virtual domains configured)
std::string vdm(const char* user);
// vdm1 - vdm, or the whole name when drop_prefix is true
std::string vdm1(const char* user);
// check_vdsufix - rewrite "name<suffix>" as "prefix<sep>name"; 1 when rewritten
int check_vdsufix(std::string& user);
// get_vdomain - domain whose address field equals gvip, else keskel_host
std::string get_vdomain(const char* gvip);
// get_vdn - "prefix<sep>" of the domain whose address field equals gvip, "" none
std::string get_vdn(const char* gvip);
// get_vdn_name - the name for authentication processes and statistics
std::string get_vdn_name(const char* username);
// get_vdn_dom - domain of the name's prefix ("" none); ruser gets the text
// after the separator whenever there is one
std::string get_vdn_dom(const char* username, std::string* ruser);
// get_vdrop - drop path of the name's domain, else drop_path
std::string get_vdrop(const char* username);
// get_email_address - user@domain when the domain matches the wildcard; 1, else 0
int get_email_address(const char* username, const char* domain, std::string& result);
// add_vprefix - put the prefix of domain (exact) in front of user
void add_vprefix(std::string& user, const char* domain);
// check_vdomain_exists - 1 when the wildcard matches a domain or the first host_domain
int check_vdomain_exists(const char* domain);
