#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace velunor {

// The READ or WRITE requests of one download or upload: which are outstanding, the next remote
// offset to ask for or write at, and how far everything is done in file order. Replies may come
// in any order; a download keeps the bytes of a reply until everything before it is in, so the
// local file and the progress only ever advance in file order, and a transfer cut short leaves
// a file of contiguous bytes.
class CSftpTransfer {
public:
    struct Block {
        uint32_t id = 0;
        uint64_t offset = 0;   // remote offset
        uint32_t length = 0;   // bytes asked for (download) or sent (upload)
        uint64_t localEnd = 0; // upload: the local read position after this block
        bool answered = false;
        bool endOfFile = false;  // download: the server had no bytes at this offset
        std::vector<uint8_t> data;
    };

    // A new transfer: up to window requests in flight, the first at offset.
    void Start(uint32_t window, uint64_t offset);
    void Clear() { *this = CSftpTransfer(); }

    uint32_t Window() const { return window; }
    uint64_t NextOffset() const { return nextOffset; }
    size_t Outstanding() const { return outstanding; }
    bool Idle() const { return blocks.empty(); }
    // Whether another request may go out now.
    bool HasRoom() const { return !stopped && outstanding < window; }

    // Records a request for the next length bytes and moves the next offset past them.
    Block& Add(uint32_t id, uint32_t length, uint64_t localEnd = 0);
    // The outstanding block a reply with this id answers; null when it answers none.
    Block* Find(uint32_t id);
    void MarkAnswered(Block& block);
    // A download reply shorter than asked. When the block was the last one asked for, the next
    // request simply starts where these bytes end; otherwise the rest of the block must be asked
    // for again: its offset and length come back in remainderOffset/remainderLength, and the
    // caller adds it with AddRemainder once it has an id.
    bool Shorten(Block& block, uint32_t received, uint64_t& remainderOffset, uint32_t& remainderLength);
    Block& AddRemainder(uint32_t id, uint64_t offset, uint32_t length);

    // The first block, when it is answered: the next one to commit in file order.
    Block* Ready();
    void PopReady();

    // Calls f with the id of every block still unanswered.
    template <class F>
    void ForEachOutstanding(F f) const {
        for (const Block& block : blocks)
            if (!block.answered) f(block.id);
    }

    // No more requests go out (the end of the file, a failure or an abort); those outstanding
    // are still waited for.
    void Stop() { stopped = true; }
    bool Stopped() const { return stopped; }

private:
    uint32_t window = 1;
    uint64_t nextOffset = 0;
    size_t outstanding = 0;
    bool stopped = false;
    // In file order; the front is the commit point.
    std::deque<Block> blocks;
};

}  // namespace velunor
