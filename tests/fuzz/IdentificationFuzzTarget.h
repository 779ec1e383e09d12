#pragma once

// The server's first bytes: the lines before its identification, the identification itself and
// whatever follows it in the same reads. The first input byte sets the size of the pieces the
// bytes arrive in; the rest is what the server sends. The attempt either goes on (identified,
// its own line sent) or ends with one error report, never reading past what arrived.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/SessionHarness.h"

namespace velunor::fuzz {

// Returns the number of error reports (0 or 1).
inline int IdentificationFuzzOne(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 97;
    ++data;
    --size;
    SessionHarness h;
    if (!h.Open()) return 0;
    for (size_t at = 0; at < size && h.SocketOpen(); at += piece)
        h.Deliver(std::span<const uint8_t>(data + at, std::min(piece, size - at)));
    int reports = 0;
    for (int32_t code : h.record.connected)
        if (code != 0) ++reports;
    if (reports > 1) __builtin_trap();
    // Identified means the client's own line went out first.
    if (h.Session() && h.Session()->identified == 1 && h.clientLine.rfind("SSH-2.0-", 0) != 0) __builtin_trap();
    return reports;
}

}  // namespace velunor::fuzz
