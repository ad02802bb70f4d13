// pwcheck - password tests against the system's stored password forms
//
// Shared by the POP side's logins and the SMTP server's AUTH: crypt(3) of
// the given password with the stored form as its salt must give the stored
// form back.  crypt answering nothing, or a text beginning "*" (its way of
// refusing a salt), is a wrong password, and so is an empty stored form.
// A system account whose password field is the placeholder "x" keeps its
// real form in the shadow file.
#pragma once

#include <string>

// pw_crypt_ok - 1 when pass matches the stored crypt form, else 0
int pw_crypt_ok(const char* pass, const char* stored);
// pw_system_form - the stored form of a system account: its shadow entry's
// when the password field is "x" and the shadow file has one, else the field
std::string pw_system_form(const std::string& name, const std::string& field);
