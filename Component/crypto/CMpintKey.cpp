#include "crypto/CMpintKey.h"

#include <cstring>

#include "base/CWireReader.h"
#include "crypto/KeyOps.h"

namespace velunor {

CMpintKey::CMpintKey(const char* keyType, std::initializer_list<uint8_t> order, size_t count)
    : publicCount(order.size()), numberCount(count) {
    size_t i = 0;
    for (uint8_t index : order) publicOrder[i++] = index;
    for (size_t k = 0; k < publicCount; ++k) numbers[k].reset(BN_new());
    publicBlob = std::make_unique<CByteBuffer>();
    name = keyType;
}

CMpintKey::~CMpintKey() = default;

bool CMpintKey::HasPrivate() const {
    for (size_t i = 0; i < numberCount; ++i)
        if (!numbers[i]) return false;
    return true;
}

CByteBuffer* CMpintKey::GetPublicBlob() {
    publicBlob->Clear();
    publicBlob->PutCString(name);
    for (size_t i = 0; i < publicCount; ++i) publicBlob->PutMpint(numbers[publicOrder[i]].get());
    return publicBlob.get();
}

int CMpintKey::ParsePublicBlob(CByteBuffer* buffer) {
    if (buffer == nullptr) return 0;
    if (!NameMatches(buffer->GetString(), name)) return 0;
    // Private numbers of an earlier key would not belong to the new public ones.
    for (size_t i = publicCount; i < numberCount; ++i) numbers[i].reset();
    for (size_t i = 0; i < publicCount; ++i) {
        BnPtr fresh(BN_new());
        if (fresh) (void)buffer->GetMpint(fresh.get());
        numbers[publicOrder[i]] = std::move(fresh);
    }
    return 1;
}

int CMpintKey::Equals(const CSshKey* other) const {
    if (other == nullptr || std::strcmp(name, other->name) != 0) return 0;
    auto* same = dynamic_cast<const CMpintKey*>(other);
    if (same == nullptr || same->publicCount != publicCount) return 0;
    for (size_t i = 0; i < publicCount; ++i)
        if (!SameNumber(numbers[i].get(), same->numbers[i].get())) return 0;
    return 1;
}

int CMpintKey::ParsePrivateBlob(std::span<const uint8_t> blob) {
    CWireReader in(blob);
    if (in.Text() != name) return in.Ok() ? 0 : -1;
    std::array<BnPtr, MaxNumbers> read;
    for (size_t i = 0; i < numberCount; ++i) {
        read[i] = ReadKeyNumber(in);
        if (!read[i]) return -1;
    }
    for (size_t i = 0; i < numberCount; ++i) numbers[i] = std::move(read[i]);
    return 1;
}

CSecureBlock CMpintKey::PrivateBlob() const {
    if (!HasPrivate()) return CSecureBlock();
    CByteBuffer blob;
    blob.PutCString(name);
    uint32_t expected = 4 + uint32_t(std::strlen(name));
    for (size_t i = 0; i < numberCount; ++i) {
        blob.PutMpint(numbers[i].get());
        int bits = BN_num_bits(numbers[i].get());
        expected += 4 + uint32_t(bits + 7) / 8 + (bits > 0 && bits % 8 == 0 ? 1 : 0);
    }
    // An append that failed for want of memory leaves the blob short.
    if (blob.Length() != expected) return CSecureBlock();
    return CSecureBlock(blob.Data(), blob.Length());
}

}  // namespace velunor
