#pragma once

#include <cstdint>

namespace velunor {

// How one direction of a connection protects its packets once keys are in force: encryption
// with a MAC over the clear packet, encrypt-then-MAC with the length in clear, or an
// authenticated cipher with its own length handling. The packet layer frames, pads and numbers
// packets and calls these; each mode is one class, so the framing has no per-algorithm code.
class CPacketProtection {
public:
    virtual ~CPacketProtection() = default;

    // Wire bytes needed before the packet length can be read.
    virtual uint32_t LengthBytes() const = 0;
    // Padding makes the bytes from PaddingStart() to the end of the packet whole blocks.
    virtual uint32_t BlockSize() const = 0;
    virtual uint32_t PaddingStart() const = 0;
    // MAC or tag bytes after each packet.
    virtual uint32_t TagLength() const = 0;

    // Reads the length field from the first LengthBytes() wire bytes and puts their clear form
    // in plain; called once per packet, before the rest has arrived.
    [[nodiscard]] virtual bool OpenLength(uint32_t sequence, const uint8_t* wire, uint8_t* plain,
                                          uint32_t& length) = 0;
    // The whole packet is in wire (total bytes, then the tag); plain holds the clear first
    // LengthBytes() and receives the rest. False when the packet is not authentic: nothing in
    // plain may then be used.
    [[nodiscard]] virtual bool Open(uint32_t sequence, const uint8_t* wire, uint32_t total, uint8_t* plain) = 0;
    // Protects total clear bytes (length field to padding) into wire, followed by the tag.
    [[nodiscard]] virtual bool Seal(uint32_t sequence, const uint8_t* plain, uint32_t total, uint8_t* wire) = 0;
};

}  // namespace velunor
