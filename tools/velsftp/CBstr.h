// An owned BSTR made from UTF-8 text, for the slots the C++ wrapper does not cover.
#pragma once

#include <string>
#include <string_view>

#include "velunor/sftp.h"

namespace velsftp {

class CBstr {
public:
    explicit CBstr(std::string_view utf8);
    ~CBstr() { SysFreeString(text); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    BSTR Get() const { return text; }

private:
    BSTR text = nullptr;
};

}  // namespace velsftp
