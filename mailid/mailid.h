// mailid - the installation's identity file "/etc/mail_server.id"
//
// The identity file tells every program how this installation names itself:
// the name of the shared configuration file in /etc, the display and lower
// case names, and the web and support addresses used in messages.  It is
// optional; without it the built-in defaults (build settings) apply.
// Programs call mailid_config() at start to find their configuration file.
#pragma once

#include <string>

// Field indexes; 4 to 6 are unused rows that always answer the empty text.
enum MailidField {
    MID_CONFIG = 0,         // "config": file name of the configuration file in /etc
    MID_NAME = 1,           // "name": display name of the suite
    MID_NAME_LOWER = 2,     // "name_lower": lower case name for paths and scripts
    MID_URL = 3,            // "url": the maker's home page
    MID_SUPPORT_URL = 7,    // "support_url": installation help page
    MID_SUPPORT_EMAIL = 8,  // "support_email": support mail address
    MID_UPDATES_URL = 9,    // "updates_url": updates page
    MID_LAST = 10           // number of rows in the table
};

// mailid_init - (re)read "/etc/mail_server.id" over the current values; 1 always
int mailid_init();
// mailid_read_file - the same for an identity file at another path (tests, tools)
int mailid_read_file(const std::string& path);
// mailid_config - "/etc/" + the config value; reads the identity file first if needed
std::string mailid_config();
// mailid_get - current value of a field; "" for an index outside the table
std::string mailid_get(int index);
// mailid_root - "/etc/" followed by name
std::string mailid_root(const char* name);
// mailid_reset - back to the built-in defaults, as if nothing had been read
void mailid_reset();
