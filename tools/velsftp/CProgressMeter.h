// The line that shows a transfer moving: name, percentage, bytes, rate and time left. On a
// terminal it is redrawn in place (carriage return) a few times a second; elsewhere only the
// final line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velsftp {

class CProgressMeter {
public:
    // Nothing at all is written when shown is false.
    CProgressMeter(std::string name, FILE* out, bool shown);
    ~CProgressMeter();
    CProgressMeter(const CProgressMeter&) = delete;
    CProgressMeter& operator=(const CProgressMeter&) = delete;

    // A resumed transfer starts at offset: the rate counts only the bytes moved now.
    void StartAt(uint64_t offset) { startDone = offset; }
    // done of total bytes.
    void Update(uint64_t done, uint64_t total);
    // Completed: writes the final line (with the whole time taken). Failed: ends a line drawn on
    // the terminal, so that the error starts on its own. Called once; the destructor calls it
    // (as failed) when nobody did.
    void Finish(bool completed);

    // Formats shared with the listing: 1023, 1.0KB, 12MB, ...
    static std::string Bytes(uint64_t n);

private:
    void Draw(bool final);

    using Clock = std::chrono::steady_clock;
    std::string name;
    FILE* out;
    bool shown;
    bool tty;
    bool finished = false;
    bool drawn = false;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t startDone = 0;
    Clock::time_point start;
    Clock::time_point lastDraw;
};

}  // namespace velsftp
