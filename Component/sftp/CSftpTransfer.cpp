/*
 * Tracks the outstanding SFTP request blocks of one transfer in remote-offset order. Start resets
 * the state and sets the window, Add appends each request at the running next offset, and replies
 * are matched with Find and MarkAnswered. Ready and PopReady release blocks only from the front,
 * so results commit in file order. Shorten and AddRemainder split a short download reply.
 */
#include "sftp/CSftpTransfer.h"

namespace velunor {

void CSftpTransfer::Start(uint32_t requests, uint64_t offset) {
    Clear();
    // A window of 0 would keep HasRoom false forever, so at least one request may be in flight.
    window = requests == 0 ? 1 : requests;
    nextOffset = offset;
}

CSftpTransfer::Block& CSftpTransfer::Add(uint32_t id, uint32_t length, uint64_t localEnd) {
    Block& block = blocks.emplace_back();
    block.id = id;
    block.offset = nextOffset;
    block.length = length;
    block.localEnd = localEnd;
    nextOffset += length;
    ++outstanding;
    return block;
}

CSftpTransfer::Block* CSftpTransfer::Find(uint32_t id) {
    for (Block& block : blocks)
        if (!block.answered && block.id == id) return &block;
    return nullptr;
}

void CSftpTransfer::MarkAnswered(Block& block) {
    // Marking a block twice leaves outstanding unchanged.
    if (block.answered) return;
    block.answered = true;
    --outstanding;
}

bool CSftpTransfer::Shorten(Block& block, uint32_t received, uint64_t& remainderOffset, uint32_t& remainderLength) {
    const uint64_t end = block.offset + block.length;
    remainderOffset = block.offset + received;
    remainderLength = block.length - received;
    block.length = received;
    // Example: a block at 1000 of 500 bytes that got 200 leaves 300 bytes at 1200. If it was the
    // last block, nextOffset drops back to 1200 and false is returned, so no remainder request is
    // needed.
    if (end == nextOffset) {
        nextOffset = remainderOffset;
        return false;
    }
    return true;
}

CSftpTransfer::Block& CSftpTransfer::AddRemainder(uint32_t id, uint64_t offset, uint32_t length) {
    // Right behind the block it completes, so the commit order stays the file order.
    auto at = blocks.begin();
    while (at != blocks.end() && at->offset < offset) ++at;
    // The remainder goes before the first block at or past its offset, which is just behind the
    // shortened block.
    Block& block = *blocks.emplace(at);
    block.id = id;
    block.offset = offset;
    block.length = length;
    ++outstanding;
    return block;
}

CSftpTransfer::Block* CSftpTransfer::Ready() {
    // Later answered blocks wait until the front one is answered.
    if (blocks.empty() || !blocks.front().answered) return nullptr;
    return &blocks.front();
}

void CSftpTransfer::PopReady() {
    if (!blocks.empty() && blocks.front().answered) blocks.pop_front();
}

}  // namespace velunor
