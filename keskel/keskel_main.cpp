// keskel - the POP3 server; everything but the entry point is in keskel_core
#include "keskel/pop3_start.h"

int main(int argc, char** argv) { return keskel::keskel_main(argc, argv); }
