// cmd_mail - MAIL FROM (also SOML, SAML) and the free-space rule
#pragma once

#include <string>

namespace tolmar {

void cmd_mail(int c, const std::string& revpath, const std::string& p2, const std::string& p3,
              const std::string& p4);
int cmd_mail_param(int c, const std::string& p);  // 1 accepted or ignored, 0 replied
// cmd_checkfreespace - 1 when the file system of fname has room to go on
int cmd_checkfreespace(const char* fname);
// cmd_freespace_hook - tests: free KB of a path in place of lib_freespace
void cmd_freespace_hook(long (*fn)(const char*));
extern long last_fnag;

}  // namespace tolmar
