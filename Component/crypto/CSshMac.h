#pragma once

#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace velunor {

// A negotiated message authentication algorithm of one direction and its key: HMAC with the
// algorithm's digest over the packet sequence number and the bytes the mode authenticates.
class CSshMac {
public:
    ~CSshMac();
    CSshMac(const CSshMac&) = delete;
    CSshMac& operator=(const CSshMac&) = delete;

    // sshName is kept as the object's name; digestName is the library's digest name ("SHA1").
    CSshMac(const char* sshName, const char* digestName, int keyBytes, int macBytes, bool etm);

    // Takes keyLength bytes of derived key material; false when the library refuses them.
    [[nodiscard]] bool SetKey(const uint8_t* material);
    // HMAC(key, sequence || data) into out, macLength bytes; false without a key or when the
    // library fails.
    [[nodiscard]] bool Compute(uint32_t sequence, std::span<const uint8_t> data, uint8_t* out);

    const char* name = "";
    int keyLength = 0;
    int macLength = 0;
    // The MAC covers the encrypted packet, whose length stays in clear.
    bool encryptThenMac = false;

private:
    struct ContextFree {
        void operator()(EVP_MAC_CTX* ctx) const;
    };

    const char* digestName = nullptr;
    // Keyed once; each packet restarts it from the key already set.
    std::unique_ptr<EVP_MAC_CTX, ContextFree> context;
};

}  // namespace velunor
