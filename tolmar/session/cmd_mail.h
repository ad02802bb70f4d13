// cmd_mail - MAIL FROM (also SOML, SAML)
#pragma once

#include <string>

namespace tolmar {

void cmd_mail(int c, const std::string& revpath, const std::string& p2, const std::string& p3,
              const std::string& p4);
int cmd_mail_param(int c, const std::string& p);  // 1 accepted or ignored, 0 replied

}  // namespace tolmar
