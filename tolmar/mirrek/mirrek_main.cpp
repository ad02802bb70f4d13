// mirrek - the watchdog: starts the services of its watch files and keeps them running
#include "mrmain.h"

int main() { return mirrek::mirrek_run("/etc/varnok.conf"); }
