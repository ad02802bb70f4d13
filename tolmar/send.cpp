// send - outbound channels of the queue: empty entry points until the
// delivery work lands (see send.h).
#include "tolmar/send.h"

namespace tolmar {

void send_init() {}
void send_background() {}
void send_step(int, char*) {}
int send_isfree(int) { return 1; }
int send_usechan(int, int) { return 0; }
void send_printrty(FILE*, int) {}

}  // namespace tolmar
