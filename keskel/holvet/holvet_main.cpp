// holvet - external authentication process: checks and looks up users of
// users.dat on its command line or, as a slave, over its standard input
#include "keskel/holvet/holvet_slave.h"

int main(int argc, char** argv) { return holvet::holvet_main(argc, argv); }
