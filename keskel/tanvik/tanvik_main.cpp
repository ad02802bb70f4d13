// tanvik - the POP3 server's burst and expiry slave; the work is in tanvik_core
#include "keskel/tanvik/tanvik_slave.h"

int main() { return tanvik::tanvik_main(); }
