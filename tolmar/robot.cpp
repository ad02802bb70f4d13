// robot - robot processes: empty entry points until the delivery work lands
// (see robot.h).
#include "tolmar/robot.h"

namespace tolmar {

void robot_init() {}
void robot_genocide() {}
void robot_tryemall() {}
void robot_tryemall_qx() {}
void robot_background_qx() {}
void robot_setfd(std::vector<pollfd>&) {}

}  // namespace tolmar
