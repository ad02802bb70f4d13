// fwddata - the recipient chain of a message
//
// The session builds the chain one accepted recipient at a time; the queue
// files, delivery, dispatch and the delivery notices read and write it.  A
// leaf header, so that those modules need no session header for the type.
#pragma once

#include <string>

namespace tolmar {

// Fwddata - one recipient of the transaction; chains list the newest first
struct Fwddata {
    std::string path;   // recipient address in angle brackets
    std::string uinfo;  // delivery descriptor ("%s*%s*%s*%d/%d"), or the refusal of a DSN-only node
    std::string orcpt;  // ORCPT value
    std::string env;    // envelope note "to/from"
    long quota = 0;     // bytes, 0 none
    int archive = 0;
    int flags = 0;      // NOTIFY bits
    int ignore = 0;     // 1: only reported by a DSN, never delivered
    int rty = 0;
    long time = 0;
    int state = 0;
    int cur = 0;        // 1: already answered (a rule filter took it); dispatch passes it by
    Fwddata* next = nullptr;
};

}  // namespace tolmar
