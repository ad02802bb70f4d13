// store_bull - bulletins: messages the administrator writes once for all users
//
// The management client writes "<n>.txt" files into bulletin_path; the table
// here holds the numbers present.  Each user's highest delivered number
// (hbna) lives in the info file; every burst appends the newer bulletins
// meant for the user (an optional "X-Keskel-Domainlist:" first line limits a
// bulletin to domains matching its patterns), adding the header lines a mail
// client expects.  A directory that cannot be read keeps the table it had,
// so users are never pulled back and sent everything again.
#pragma once

#include <cstdio>
#include <string>

#include "keskel/store_chan.h"

int bull_init();
// bull_find - rescan the directory; the number of bulletins
int bull_find();
int bull_hbn();
// bull_capacity - the table's capacity from bulletin_max
int bull_capacity();
int bull_check(pop3chanPtr p);
// bull_next - the next bulletin meant for the session, opened; null when none
FILE* bull_next(pop3chanPtr p);
// do_bull - append the bulletin f (closed here) as a message; 1 ok, 0 failure
int do_bull(FILE* f, pop3chanPtr p, binrec* brec, msgrec* mrec);
// grat_line - write bf and "\n" to the bin; the bytes written, 0 on failure
int grat_line(FILE* f, const char* bf);
int int_comp(const void* a, const void* b);
// bull_save - write bulletin n whole (temporary file and rename), so that a
// burst never reads a half-written one; 1 ok, 0 failure.  For the writer.
int bull_save(int n, const std::string& text);
