#pragma once

#include "crypto/CKeyFileReader.h"

namespace velunor {

// PKCS #12 files (DER), walked bag by bag: plain and shrouded key bags give keys, the last one
// in file order wins; encrypted contents and shrouded keys are opened with the passphrase
// through the component's own library context, so files made with the old RC2 and triple-DES
// defaults read as well as AES ones. A failure to open or convert ends the walk; a key found
// before it stays. The integrity MAC is not checked: the passphrase shows in the decryption.
class CPkcs12KeyReader final : public CKeyFileReader {
public:
    KeyRead Read(std::span<const uint8_t> file, std::string_view passphrase) const override;
};

}  // namespace velunor
