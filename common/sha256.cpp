// sha256 - SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104)
//
// A plain, portable implementation: big-endian message schedule, one
// 64-byte block at a time.  See sha256.h.

#include "common/sha256.h"

#include <cstring>

namespace {

// compress adds entry i in round i, so the values and their order shape every digest.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1 to 31, since a shift by 32 would be undefined for a 32-bit value; the
// callers here pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds the 64 bytes at p into the chaining state h. p needs no alignment, because the words are
// assembled byte by byte, which also gives the same result on any host byte order.
void compress(uint32_t h[8], const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) |
               (uint32_t(p[4 * i + 2]) << 8) | uint32_t(p[4 * i + 3]);
    // Each later word mixes four earlier ones, so the loop must run upwards. Sums wrap modulo
    // 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on copies because the old state is added back at the end; k is the eighth
    // word, as h already names the array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        // The term with e takes each bit from f where e has a 1 and from g where it has a 0.
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The words shift from the last to the first so that each is copied before it is
        // overwritten; t1 and t2 were computed from the old values.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

}  // namespace

// Needed before the first update and again before a context is reused after sha256_final. The
// block stays unset, since fill 0 says none of it counts.
void sha256_init(Sha256Ctx& ctx) {
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx.h, kInit, sizeof kInit);
    ctx.bytes = 0;
    ctx.fill = 0;
}

// The message may arrive in pieces of any size with the same digest. With len 0 the loop never
// runs, so data is not read.
void sha256_update(Sha256Ctx& ctx, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx.bytes += len;
    while (len > 0) {
        // Whole blocks are hashed straight from the caller's memory, but only when nothing is
        // pending, or bytes would be taken out of order. With 10 bytes pending and 100 new ones,
        // 54 complete the block and 46 stay pending.
        if (ctx.fill == 0 && len >= 64) {
            compress(ctx.h, p);
            p += 64;
            len -= 64;
            continue;
        }
        size_t n = 64 - ctx.fill;
        if (n > len) n = len;
        memcpy(ctx.block + ctx.fill, p, n);
        ctx.fill += n;
        p += n;
        len -= n;
        if (ctx.fill == 64) {
            compress(ctx.h, ctx.block);
            ctx.fill = 0;
        }
    }
}

Sha256Digest sha256_final(Sha256Ctx& ctx) {
    // Taken before padding, because the sha256_update call below adds the padding to ctx.bytes
    // too.
    uint64_t bits = ctx.bytes * 8;
    uint8_t pad[72] = {0x80};
    // The padding ends 8 bytes short of a block boundary, leaving room for the length. With 3
    // bytes pending it is 53, and 3 + 53 + 8 = 64; with 60 pending it is 60, filling two blocks.
    // The longest case, 56 pending, gives 64 + 8 = 72, the size of pad.
    size_t padlen = (ctx.fill < 56) ? 56 - ctx.fill : 120 - ctx.fill;
    for (int i = 0; i < 8; ++i) pad[padlen + i] = uint8_t(bits >> (56 - 8 * i));
    sha256_update(ctx, pad, padlen + 8);
    Sha256Digest d;
    for (int i = 0; i < 8; ++i) {
        d[4 * i] = uint8_t(ctx.h[i] >> 24);
        d[4 * i + 1] = uint8_t(ctx.h[i] >> 16);
        d[4 * i + 2] = uint8_t(ctx.h[i] >> 8);
        d[4 * i + 3] = uint8_t(ctx.h[i]);
    }
    return d;
}

Sha256Digest sha256_digest(const void* data, size_t len) {
    Sha256Ctx ctx;
    sha256_init(ctx);
    sha256_update(ctx, data, len);
    return sha256_final(ctx);
}

Sha256Digest sha256_digest(const std::string& data) { return sha256_digest(data.data(), data.size()); }

Sha256Digest hmac_sha256(const void* key, size_t keylen, const void* msg, size_t msglen) {
    uint8_t k[64] = {0};
    // A key of exactly 64 bytes is used as it is; a shorter one, or the 32-byte digest of a longer
    // one, is filled up with the zeros already in k.
    if (keylen > 64) {
        Sha256Digest kd = sha256_digest(key, keylen);
        memcpy(k, kd.data(), kd.size());
    } else if (keylen > 0) {
        memcpy(k, key, keylen);
    }
    uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    Sha256Ctx ctx;
    sha256_init(ctx);
    sha256_update(ctx, ipad, 64);
    sha256_update(ctx, msg, msglen);
    Sha256Digest inner = sha256_final(ctx);
    // sha256_final leaves the finished state in ctx, so the outer hash has to start afresh.
    sha256_init(ctx);
    sha256_update(ctx, opad, 64);
    sha256_update(ctx, inner.data(), inner.size());
    Sha256Digest out = sha256_final(ctx);
    // the key block may hold a password: do not leave it on the stack
    volatile uint8_t* wipe = k;
    for (int i = 0; i < 64; ++i) wipe[i] = 0;
    return out;
}

Sha256Digest hmac_sha256(const std::string& key, const std::string& msg) {
    return hmac_sha256(key.data(), key.size(), msg.data(), msg.size());
}

std::string sha256_hex(const Sha256Digest& d) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : d) {
        // The high half goes first, so byte 0x0f becomes "0f" and the text always has 64
        // characters.
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}
