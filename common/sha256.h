// sha256 - SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104)
//
// Written here because the programs depend on nothing beyond the standard
// library and libcrypt.  Used by the manager challenge hash (encrypt) and for
// the key stream that binds the manager password file to its host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Sha256Digest = std::array<uint8_t, 32>;

struct Sha256Ctx {
    uint32_t h[8];         // chaining state
    uint64_t bytes;        // message length so far
    uint8_t block[64];     // pending partial block
    size_t fill;           // bytes pending in block
};

void sha256_init(Sha256Ctx& ctx);
void sha256_update(Sha256Ctx& ctx, const void* data, size_t len);
Sha256Digest sha256_final(Sha256Ctx& ctx);

// sha256_digest - one-shot digest of a byte string
Sha256Digest sha256_digest(const void* data, size_t len);
Sha256Digest sha256_digest(const std::string& data);

// hmac_sha256 - HMAC-SHA-256 of msg under key (keys longer than 64 bytes are
// hashed first, as RFC 2104 says)
Sha256Digest hmac_sha256(const void* key, size_t keylen, const void* msg, size_t msglen);
Sha256Digest hmac_sha256(const std::string& key, const std::string& msg);

// sha256_hex - lowercase hexadecimal text of a digest
std::string sha256_hex(const Sha256Digest& d);
