// pondet - the POP3 server's management client; the work is in pondet_core
#include "keskel/pondet/pondet.h"

int main(int argc, char** argv) { return pondet::pondet_main(argc, argv); }
