// access - who may post, join, list the members or fetch files of a list
#pragma once

#include <string>

namespace brusk {

struct List;

// Access actions, each with its list key and its rule when that is empty.
enum AccessAction { A_POST = 0, A_JOIN = 1, A_WHO = 2, A_GET = 3 };

// access_test - 1 allowed; 0 refused with a reason (possibly empty)
int access_test(List* list, const std::string& sender, int action, std::string& reason);
// access_forward - 1 when the message or request goes to the moderator
int access_forward(List* list, const std::string& sender, int action);
// match_list - the comma-separated wildcard patterns against text; the last
// matching pattern decides, a leading "!" makes a pattern negative
bool match_list(const std::string& patterns, const std::string& text);

}  // namespace brusk
