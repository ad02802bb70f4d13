// tolmar_dns_msg - builds DNS messages byte by byte for the resolver tests
//
// Names are written in label form, or as a compression pointer to an offset
// the test knows, so each test can make exactly the message it needs,
// well formed or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DnsMsg {
    std::vector<uint8_t> b;

    size_t size() const { return b.size(); }
    DnsMsg& u8(int v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    DnsMsg& u16(int v) { return u8((v >> 8) & 0xff).u8(v & 0xff); }
    DnsMsg& u32(long v) { return u16(static_cast<int>((v >> 16) & 0xffff)).u16(static_cast<int>(v & 0xffff)); }
    // labels of a dotted name, ended by a 0 byte unless open is set (then a
    // pointer or more labels are expected to follow)
    DnsMsg& name(const std::string& n, bool open = false) {
        size_t p = 0;
        while (p < n.size()) {
            size_t dot = n.find('.', p);
            if (dot == std::string::npos) dot = n.size();
            if (dot > p) {
                u8(static_cast<int>(dot - p));
                for (size_t i = p; i < dot; i++) u8(static_cast<unsigned char>(n[i]));
            }
            p = dot + 1;
        }
        if (!open) u8(0);
        return *this;
    }
    DnsMsg& ptr(int off) { return u8(0xc0 | ((off >> 8) & 0x3f)).u8(off & 0xff); }
    DnsMsg& header(int id, int qd, int an, int ns = 0, int ar = 0, int rcode = 0) {
        return u16(id).u16(0x8180 | rcode).u16(qd).u16(an).u16(ns).u16(ar);
    }
    DnsMsg& question(const std::string& n, int type) { return name(n).u16(type).u16(1); }
    // start of a record after its owner name: type, class IN, TTL, then the
    // data length, patched by end_rr
    size_t rr(int type, long ttl = 3600) {
        u16(type).u16(1).u32(ttl).u16(0);
        return b.size();
    }
    void end_rr(size_t start) {
        size_t len = b.size() - start;
        b[start - 2] = static_cast<uint8_t>(len >> 8);
        b[start - 1] = static_cast<uint8_t>(len & 0xff);
    }
    DnsMsg& a_rr(int owner_ptr, int a, int b2, int c, int d) {
        ptr(owner_ptr);
        size_t s = rr(1);
        u8(a).u8(b2).u8(c).u8(d);
        end_rr(s);
        return *this;
    }
};
