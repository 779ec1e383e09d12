#pragma once

#include <cstddef>
#include <cstdint>

namespace velunor {

// Decodes NUL-terminated base64 text (alphabet "+" and "/", pad "="); white space anywhere is
// passed over. With out null only counts. The number of bytes produced, or -1 for malformed text
// or an out area too small.
int Base64Decode(const char* text, uint8_t* out, size_t outSize);

// Decodes the first blank-separated token of a line: leading spaces and tabs are passed over and
// the token ends at the next space, tab or the end of the text.
int Base64DecodeField(const char* line, uint8_t* out, size_t outSize);

}  // namespace velunor
