// dns_cache - the resolver's two result caches: the memory ring and dns_disk.dat
//
// Both are keyed by the queued name with its final '.'.  The memory ring (1000
// entries, no TTL) answers repeated names at once and, for a short while, names
// that keep failing.  The disk cache keeps every successful answer across
// restarts in work_path + "dns_disk.dat" ("name|result\n" lines) and is read
// only when a lookup fails, so mail still routes while DNS is unreachable.
// Callers: the lookup table of dns_mx (and mxc_age at a reload).
#pragma once

#include <string>

namespace tolmar {

constexpr int MXC_SIZE = 1000;        // entries of the memory ring
constexpr int DCACHE_MAX = 1000;      // the disk list holds at most one more than this
constexpr int MXC_FAIL_WINDOW = 100;  // seconds a failure entry is trusted after its first failure

// Memory ring.
int mxc_find(const std::string& name);      // usable entry index, or -1
int mxc_find_raw(const std::string& name);  // entry with exactly that name, or -1
int mxc_addok(const std::string& name, const std::string& result);
// mxc_addfail - record a failure; notexist says whether it was "no such name".
// A failure entry answers "invalid_domain" only while every failure it
// recorded was of that kind; otherwise it answers as a temporary failure.
int mxc_addfail(const std::string& name, bool notexist = false);
int mxc_add(const std::string& name, const std::string& result);
void mxc_age();
std::string mxc_strdup(const char* text);
const std::string& mxc_result(int i);  // "" for a failure entry or a bad index
int mxc_nfail(int i);
bool mxc_notexist(int i);  // failure entry whose failures were all "no such name"
int mxc_position();        // the ring position mxc_next

// Disk cache.
std::string dns_file(const char* name);  // work_path followed by name
int dns_disk_init();
int dns_disk_add(const std::string& name, const std::string& result, int dodisk);
int dns_disk_lookup(const std::string& name, std::string& out);
int dns_disk_write();
int dns_disk_count();  // entries in the disk list (ndisk)
void dns_disk_clear(); // forget the disk list (start-up and tests)

// dns_name_ok - 1 when a name holds only letters, digits, '.', '-' and '_':
// the only names the resolver asks about or writes to the disk cache.
int dns_name_ok(const std::string& name);

}  // namespace tolmar
