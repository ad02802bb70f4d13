// vkc_internal - what the configuration modules share among themselves
//
// Not for other modules: programs use vk_conf.h only.
#pragma once

#include <string>

// vkc_valid_key - 0 <= id < C_LAST
bool vkc_valid_key(int id);

// Store services for the reader (vkc_store.cpp).
bool vkc_store_ready();                      // value arrays exist
void vkc_store_alloc();                      // fresh, empty arrays of the current capacity
bool vkc_has_own(int key, int did);          // the domain has a value of its own
const char* vkc_own_first(int key, int did); // first own value, or null
void vkc_mark_set(int key, int did);         // a file line gave the key here
int vkc_new_domain();                        // take nvdid (arrays grow as needed); the new id, or -1
int vkc_max_did();
void vkc_forget_caches();
// vkc_domain_malformed - first block (1 .. nvdid-1) with neither suffix nor to_ip, or 0
int vkc_domain_malformed();

// Matching of the configuration library's own (wildcards in stored values).
int vkc_match_wild(const char* pattern, const char* text);
