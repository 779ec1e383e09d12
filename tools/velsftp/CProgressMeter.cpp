/*
 * Shows one transfer's progress as a single line with the name, percent, bytes so far, rate and
 * time. Update records the counters on every call but redraws only on a terminal, at most every
 * kRedrawInterval. Finish writes the last line and can run only once; the destructor calls it as
 * failed if nobody did. Draw works out the rate from the bytes moved since StartAt and the time
 * since construction.
 */
#include "CProgressMeter.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "Terminal.h"

namespace velsftp {

namespace {

// Redraws on a terminal at most this often: more would flood slow terminals for nothing.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// Formats seconds as MM:SS, or H:MM:SS from one hour on, rounded to the nearest second. For
// example, 75.2 gives "01:15" and 3725.4 gives "1:02:05". Negative values and values past 99:59:59
// give "--:--".
std::string Duration(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    auto s = uint64_t(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    return text;
}

}  // namespace

CProgressMeter::CProgressMeter(std::string n, FILE* o, bool s)
    : name(std::move(n)), out(o), shown(s), tty(isatty(fileno(o)) != 0), start(Clock::now()) {}

CProgressMeter::~CProgressMeter() {
    if (!finished) Finish(false);
}

// Divides by 1024 until the value is below 1024 or the unit reaches PB. Values below 10 keep one
// decimal. For example, 1023 gives "1023B", 1536 gives "1.5KB" and 12 MiB gives "12MB".
std::string CProgressMeter::Bytes(uint64_t n) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double v = double(n);
    int unit = 0;
    while (v >= 1024 && unit < 5) {
        v /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%" PRIu64 "B", n);
    else std::snprintf(text, sizeof text, v < 10 ? "%.1f%s" : "%.0f%s", v, kUnits[unit]);
    return text;
}

// The counters are stored even when nothing is drawn, so Finish works from the latest values. The
// first call draws at once because drawn is still false.
void CProgressMeter::Update(uint64_t d, uint64_t t) {
    done = d;
    total = t;
    if (!shown || !tty) return;
    auto now = Clock::now();
    if (drawn && now - lastDraw < kRedrawInterval) return;
    lastDraw = now;
    Draw(false);
}

// A failed finish only ends a line already drawn on the terminal. A completed one raises done to
// total, so the last line shows 100%.
void CProgressMeter::Finish(bool completed) {
    if (finished) return;
    finished = true;
    if (!shown) return;
    if (!completed) {
        if (tty && drawn) std::fputc('\n', out);
        std::fflush(out);
        return;
    }
    if (total > done) done = total;
    Draw(true);
}

void CProgressMeter::Draw(bool final) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t moved = done > startDone ? done - startDone : 0;
    double rate = elapsed > 0.001 ? double(moved) / elapsed : 0;
    // Capped at 100. With done 50 of 200 it gives 25. An unknown total (0) shows 0% while running
    // and 100% at the end.
    int percent = total == 0 ? (final ? 100 : 0) : int(std::min<uint64_t>(100, done * 100 / total));

    std::string time;
    if (final) time = Duration(elapsed) + "    ";
    else if (rate > 0 && total >= done) time = Duration(double(total - done) / rate) + " ETA";
    else time = "--:-- ETA";
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3d%% %7s %8s/s %s", percent, Bytes(done).c_str(), Bytes(uint64_t(rate)).c_str(),
                  time.c_str());

    int columns = tty ? TerminalColumns(fileno(out)) : 80;
    // The name gets what is left of the width after the tail and one spare column, so the line
    // does not wrap; it never gets less than 8.
    int nameWidth = std::max(8, columns - 1 - int(std::string(tail).size()));
    std::string shownName = name;
    // Keeps the end of the name. With width 10, "very_long_name.txt" becomes "..." plus its last 7
    // characters.
    if (int(shownName.size()) > nameWidth) shownName = "..." + shownName.substr(shownName.size() - size_t(nameWidth - 3));
    std::fprintf(out, "%s%-*s%s%s", tty ? "\r" : "", nameWidth, shownName.c_str(), tail, final ? "\n" : "");
    std::fflush(out);
    drawn = true;
}

}  // namespace velsftp
