// footer - the footer templates of list mail, their variables and file cache
//
// A list's footer_html and footer files are appended to every copy the mail
// client sends for the list.  Each name written between two "||" in them is
// replaced by the value of a footer variable (list_member, the recipient, set
// per transaction; list_request_address, list_address and list_name, set by
// set_template_variables for the list a mail is sent for); an unknown name
// gives the empty text and a value is never expanded again.  Template files
// are read through a cache that reads a file again only when its
// modification or status-change time has changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brusk {

struct List;

// Footer variables; names compared exactly.
void tpl_var_add(const std::string& name, const std::string& value);
// tpl_var_find - the value, or "" for an unknown name
const std::string& tpl_var_find(const std::string& name);
// tpl_var_true - set name to "checked" or to ""
void tpl_var_true(const std::string& name, int flag);
void tpl_var_free();
// set_template_variables - list_request_address, list_address, list_name of list
void set_template_variables(const List* list);

// tpl_var_replace - text with every "||name||" replaced by its value, at most
// limit - 1 characters; a value that does not fit in full ends the output
// there; an opening "||" without a closing one loses its first bar
std::string tpl_var_replace(std::string_view text, size_t limit);
// tpl_show_line - expand text (into at most 2 * (length + 3) - 1 characters)
// and send it on the socket as message text lines
void tpl_show_line(std::string_view text, int socket, size_t length);
// tpl_showfile - send the expanded file at path; 1, or 0 when it cannot be read
int tpl_showfile(const std::string& path, int socket);

// The file cache.
void cache_init();
// cache_get - the whole file at path (from the cache when unchanged): 1 with
// data valid until the entry is read again or freed, 0 when it cannot be read
int cache_get(const std::string& path, std::string_view& data);
// cache_free - drop every entry; 1 when the count came back to 0
int cache_free();
// cache_count - entries held
int cache_count();

}  // namespace brusk
