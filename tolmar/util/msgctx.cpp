// msgctx - the shared part of the inbound sessions (see msgctx.h)
#include "tolmar/util/msgctx.h"

namespace tolmar {

namespace {

MsgCtx* g_ctx[MSG_MAXCHAN];
// Constant-initialised, ready for registrations made while the program starts.
msg_session_hooks g_session;
data_hooks g_data;

}  // namespace

MsgCtx* msgctx(int c) { return c >= 0 && c < MSG_MAXCHAN ? g_ctx[c] : nullptr; }

void msgctx_attach(int c, MsgCtx* m) {
    if (c >= 0 && c < MSG_MAXCHAN) g_ctx[c] = m;
}

msg_session_hooks& msg_session() { return g_session; }

void data_set_hooks(const data_hooks& h) { g_data = h; }
data_hooks data_get_hooks() { return g_data; }
const data_hooks& data_current_hooks() { return g_data; }

}  // namespace tolmar
