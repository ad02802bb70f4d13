// robot - robot processes (placeholder entry points)
#pragma once

#include <poll.h>
#include <vector>

namespace tolmar {

void robot_init();
// robot_genocide - kill every robot; must stay async-signal-safe (kill(2)
// only), the crash handler calls it
void robot_genocide();
void robot_tryemall();
void robot_tryemall_qx();
void robot_background_qx();
void robot_setfd(std::vector<pollfd>& fds);  // tasko_magic mode: the robot pipes

}  // namespace tolmar
