// notice - the server's own mail: delivery reports, the disk-full warning
//
// Every notice is written into the scratch work file of number 99999 in the
// language chosen for the receiver's domain and queued with the null sender
// "<>" and one recipient, so the ordinary outbound path delivers it, locally
// or remotely.  No notice is ever sent to "<>".  Texts written into the
// notice keep the queue's SMTP transparency: a line that begins with '.'
// gets a second one, as every received message carries them.
#pragma once

#include <string>

#include "tolmar/util/fwddata.h"

namespace tolmar {

// lang_set - load the language_file_tolmar of domain's block (the global
// block when none) for the texts that follow; the global block stays selected
void lang_set(const char* domain);

// notice_queue - queue the notice file to receiver with "<>"; 1 queued
int notice_queue(const std::string& receiver, const std::string& msgid);

// notice_header - the header block lines 1 to 5 of a notice
std::string notice_header(const std::string& from_domain, const std::string& receiver, const std::string& msgid);

// notice_send - one notice: the header block, "Subject: " subject, the body
// (its lines dot-stuffed here), queued to receiver; 1 queued, 0 not queued,
// -1 the notice file could not be created.  The caller has chosen the
// language (lang_set) for the texts it passes.
int notice_send(const std::string& receiver, const std::string& from_domain, const std::string& subject,
                const std::string& body);

// notice_fmt - the translation of the format english (the English text when
// the translation's conversions differ), filled with the arguments
std::string notice_fmt(const char* english, ...) __attribute__((format(printf, 1, 2)));
// notice_dotstuff - text with a second '.' before every line that begins with one
std::string notice_dotstuff(const std::string& text);
// notice_rcpt_name - a recipient as a notice names it: its ORCPT, else the
// "to" part of its envelope note, else its path
std::string notice_rcpt_name(const Fwddata& e);
// notice_from_domain - the domain a notice about chain comes from: the first
// of the server's domains that a recipient's envelope note names, else the
// primary host domain
std::string notice_from_domain(const Fwddata* chain);

// nagadmin_dfull - the disk-full warning to sysadmin about path
void nagadmin_dfull(const char* path);

// The message a report is about.
struct dsn_input {
    int chan = 0;
    std::string workfile;  // the received message (SMTP dots kept)
    std::string envid;     // "" none
    int bitflags = 0;      // 0x02 RET=FULL, 0x04 RET=HDRS
    long now = 0;          // seconds, for the boundary (0: the clock)
};
// dsn_write - write the report for chain into the notice file; the
// Message-ID used goes to msgid; 1 written, 0 no report due, -1 no file
int dsn_write(const dsn_input& in, const std::string& sender, const Fwddata* chain, std::string& msgid);
// cmd_dsn_msg - dsn_write, then queue to sender and remove the notice file
void cmd_dsn_msg(const dsn_input& in, const std::string& sender, const Fwddata* chain);

}  // namespace tolmar
