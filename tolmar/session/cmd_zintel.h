// cmd_zintel - the management verbs XTRAUTH and XZINTEL of the SMTP port
//
// An administrator (cavrel, or any client that speaks the lines) asks for a
// challenge with XTRAUTH ("token %d", 0..9999, drawn from getrandom) and
// sends one XZINTEL line: the credential, a verb and its arguments.  The
// credential is lib_hash(manager password, token) for the token that
// XTRAUTH gave on this connection, and each token answers one XZINTEL line
// only; the password itself is taken only from a client at 127.0.0.1.  The
// password is read from vexpass.dat in work_path on every line.  More than
// ten failures from one client address within an hour of each other bar
// that address until an hour after its last one; every address, loopback
// included, keeps its own count.
//
// The verbs are a table of names and handlers; each reply line begins
// "+OK", "-ERR" or "+DATA" (some listings write plain lines) and ends CR LF.
// Replies that carry decoded or encoded credentials bypass the data log,
// and secret configuration values are shown as "xxxxxx".  Nothing a client
// sends is ever used as a format.
#pragma once

#include <string>

namespace tolmar {

// cmd_xtrauth - a new challenge for channel c
void cmd_xtrauth(int c);
// cmd_zintel - one XZINTEL line: credential, verb, first argument word and
// the rest of the line
void cmd_zintel(int c, const std::string& password, const std::string& verb, const std::string& first,
                const std::string& rest);
// cmd_zintelrcpt - the "rcpt" verb for a local address without an alias:
// answered by the user lookup of the configured method
void cmd_zintelrcpt(int c, const std::string& user, const std::string& domain);
// cmd_zintelrcpt_ret - the reply for a direct answer ("?" and the name) or
// an answer line of the authentication processes
void cmd_zintelrcpt_ret(int c, std::string& answer);

// zintel_access - the access test of one XZINTEL line; 1 when the verb may
// run (nothing was sent), else 0 (the refusal was sent and logged)
int zintel_access(int c, const std::string& credential);
// zintel_credential_ok - 1 when credential is the password itself (allowed
// only when plain is set) or the decimal challenge answer for token (only
// when token is not below 0); the comparisons take constant time
int zintel_credential_ok(const std::string& password, const std::string& credential, long token, bool plain);
// zintel_shown_value - a configuration value of key as a manager may see it
std::string zintel_shown_value(int key, const char* value);
// zintel_reset - forget every issued token and every address's failures (tests)
void zintel_reset();

}  // namespace tolmar
