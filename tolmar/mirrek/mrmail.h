// mrmail - the alert mail, the greeting probe and their outbound connections
//
// mrmail tells a service's administrator through the SMTP server on port 25
// of this host that the service died; testport reads the greeting of a port
// on this host for the start probes.  Every connect and read has a time-out,
// so a hung listener costs the watchdog a bounded wait, never its loop.
#pragma once

#include <string>

namespace mirrek {

inline constexpr int STEP_SECONDS = 30;    // one connect or reply of the alert
inline constexpr int ALERT_SECONDS = 120;  // the whole alert dialogue

// mr_connect - a socket connected to this host's name at port within
// seconds, or -1
int mr_connect(int port, int seconds);
// testport - the greeting of port on this host, control bytes stripped from
// its end, or "ERR host:port"
std::string testport(int port);
// alert_text - the lines of the alert after "data" (dot-stuffed, without the
// final ".")
std::string alert_text(const std::string& who, const std::string& when, const std::string& process, int last);
// mrmail - send one alert to who; last 1: no restart follows
void mrmail(const std::string& who, const std::string& when, const std::string& process, int last);

}  // namespace mirrek
