// send - outbound channels of the queue (placeholder entry points)
//
// The outbound delivery records and their SMTP client come with the delivery
// work; until then the loop and the start-up call these empty entry points.
#pragma once

#include <cstdio>

namespace tolmar {

void send_init();
void send_background();
// send_step - the delivery step, the line callback of an outbound channel
void send_step(int n, char* line);
int send_isfree(int n);           // 1 while send record n is free
int send_usechan(int n, int c);   // 1 when busy record n still uses channel c
void send_printrty(FILE* f, int frag);  // the retry table of the day statistics

}  // namespace tolmar
