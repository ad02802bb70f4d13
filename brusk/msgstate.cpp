// msgstate - the message being handled (see msgstate.h)
#include "brusk/msgstate.h"

namespace brusk {

MsgState message;

namespace {
std::string serving_name;
}

void msg_clear() { message = MsgState{}; }

void serving_set(const std::string& name) { serving_name = name; }

const std::string& serving() { return serving_name; }

}  // namespace brusk
