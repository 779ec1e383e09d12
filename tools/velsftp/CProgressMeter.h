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

    // done of total bytes; done may start above 0 when a transfer resumes.
    void Update(uint64_t done, uint64_t total);
    // Writes the final line (with the whole time taken) and ends it. Called once; the
    // destructor calls it when nobody did.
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
    bool haveStart = false;
    Clock::time_point start;
    Clock::time_point lastDraw;
};

}  // namespace velsftp
