// robot_dlv - robot deliveries: the pipe targets of special descriptors
//
// cmd_deliver_robot turns a "|command|domain" target into a started robot:
// root robots take robot_defaultuser's ids, the domain after the '|' chooses
// a domain_chroot directory and the header rewrite, shell_prefix may wrap the
// command, the input file is prepared as q_0.rbt and moved to the robot's
// pid, and the robot joins the list that the loop feeds (robot.h).  The
// result only says that the robot started (0) or not (1).
// delivery_writers_install hands this and the maildir writer to cmd_deliver.
#pragma once

#include <string>

namespace tolmar {

int cmd_deliver_robot(int c, const std::string& robot, int uid, int gid, const std::string& from,
                      const std::string& rcpt);
// cmd_getchroot - the domain_chroot directory of domain (exact match), "" none
void cmd_getchroot(const std::string& domain, std::string& out);
// delivery_writers_install - cmd_deliver's maildir and robot writers
void delivery_writers_install();

}  // namespace tolmar
