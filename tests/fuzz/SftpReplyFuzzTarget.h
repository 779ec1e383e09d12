#pragma once

// The SFTP side of a connection over untrusted replies: reassembly across channel messages and
// the reply dispatcher, in every operation's states. A session is brought to the point where
// SFTP runs (real key exchange, keys in force); the first input byte picks the operation the
// host starts, the second its settings; the rest is a sequence of steps the server takes, so an
// input can answer a few requests well and then go wrong:
//   step % 4 == 0  raw SFTP bytes in one channel message (length byte, bytes)
//   step % 4 == 1  a reply (type byte, pick byte, 16-bit body length, body) to the request that
//                  pick names among those not yet answered; bit 2 of the step splits it over two
//                  channel messages
//   step % 4 == 2  error output on the channel (length byte, bytes)
//   step % 4 == 3  the host acts: Abort, a second operation (next byte picks it), a window
//                  adjust, or the channel closing
// Whatever comes, every operation started ends with at most one OnResult, and nothing reads
// outside a message or stops responding.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/SessionHarness.h"
#include "platform/Ole.h"

namespace velunor::fuzz {

inline constexpr uint8_t kSftpReplyTypes[] = {101, 102, 103, 104, 105};
inline constexpr int kSftpOperations = 16;

// A private directory with one local file for uploads; downloads write beside it. It goes when
// the process ends.
inline const std::string& SftpFuzzDirectory() {
    struct Directory {
        std::string path;
        Directory() {
            char pattern[] = "/tmp/velunor-sftp-fuzz-XXXXXX";
            const char* made = mkdtemp(pattern);
            path = made != nullptr ? made : "/tmp";
            if (FILE* f = std::fopen((path + "/source").c_str(), "wb")) {
                std::string bytes(100000, 'u');
                for (size_t i = 0; i < bytes.size(); i += 61) bytes[i] = '\n';
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        }
        ~Directory() {
            if (path == "/tmp") return;
            unlink((path + "/source").c_str());
            unlink((path + "/target").c_str());
            rmdir(path.c_str());
        }
    };
    static const Directory dir;
    return dir.path;
}

class SftpFuzzRun {
public:
    explicit SftpFuzzRun(int32_t maxRequests) : h(32768, maxRequests) {}

    bool Enter(uint8_t settings) {
        if (!h.Enter(SessionHarness::Stage::Ready)) return false;
        auto& t = *h.client->vtbl;
        t.put_Blocking(h.client, 0);
        if (settings & 2) t.put_BufferSize(h.client, 4096);
        if (settings & 4) t.put_TransferMode(h.client, 1);
        if (settings & 8) t.put_Resume(h.client, VARIANT_TRUE);
        return true;
    }

    // Starts operation op (any number) the way a host would; true when it was taken.
    bool Start(uint8_t op) {
        auto& t = *h.client->vtbl;
        CSftpClient* c = h.client;
        const std::string dir = SftpFuzzDirectory();
        VARIANT remote = Text("/remote/f");
        VARIANT local = Text(dir + ((op & 0x80) ? "/source" : "/target"));
        static const uint8_t kBytes[] = "bytes for the server\n";
        int32_t rc = 0;
        switch (op % kSftpOperations) {
            case 0: rc = t.MakeDirectory(c, remote); break;
            case 1: rc = t.RemoveDirectory(c, remote); break;
            case 2: rc = t.DeleteFile(c, remote); break;
            case 3: rc = t.ResolvePath(c, remote); break;
            case 4: rc = t.ListDirectory(c, remote); break;
            case 5: rc = t.ListFindData(c, remote); break;
            case 6: rc = t.ListNames(c, remote); break;
            case 7: rc = t.GetAttributes(c, remote, (op & 0x40) ? -1 : 0); break;
            case 8: rc = t.Download(c, local, remote); break;
            case 9: rc = t.DownloadData(c, remote); break;
            case 10: rc = t.DownloadRange(c, local, remote, 100, 0, 70000); break;
            case 11: rc = t.Upload(c, Text(dir + "/source"), remote); break;
            case 12: rc = t.UploadData(c, kBytes, int32_t(sizeof kBytes - 1), remote); break;
            case 13: rc = t.UploadDataAt(c, kBytes, int32_t(sizeof kBytes - 1), remote, 5, 0); break;
            case 14: {
                BSTR to = platform::AllocBstrFromUtf8("/remote/g");
                rc = t.Rename(c, to, remote);
                SysFreeString(to);
                break;
            }
            default: rc = t.ListCheck(c, remote); break;
        }
        for (auto& v : held) VariantClear(&v);
        held.clear();
        if (rc == 0) ++started;
        Collect();
        return rc == 0;
    }

    // A channel message with SFTP bytes (type 94) or error output (95).
    void ChannelData(std::span<const uint8_t> bytes, bool errorOutput = false) {
        Payload p;
        p.U32(0);
        if (errorOutput) p.U32(1);
        p.S(bytes);
        h.Send(errorOutput ? 95 : 94, p);
        Collect();
    }

    // The id of the pick-th request not yet answered, which then counts as answered.
    uint32_t TakeId(uint8_t pick) {
        if (outstanding.empty()) return pick;
        size_t at = pick % outstanding.size();
        uint32_t id = outstanding[at];
        outstanding.erase(outstanding.begin() + long(at));
        return id;
    }

    int Results() const { return int(h.record.results.size()); }


    SessionHarness h;
    int started = 0;

private:
    VARIANT Text(const std::string& s) {
        held.push_back(platform::BstrVariant(platform::AllocBstrFromUtf8(s)));
        return held.back();
    }

    // The client's SFTP requests, reassembled from its channel messages, and their ids.
    void Collect() {
        h.Collect();
        for (; seen < h.sent.size(); ++seen) {
            const auto& m = h.sent[seen];
            if (m.type != 94) continue;
            CWireReader in(m.payload);
            in.Uint32();
            auto data = in.String();
            if (!in.Ok()) continue;
            stream.insert(stream.end(), data.begin(), data.end());
        }
        while (stream.size() >= 9) {
            uint32_t length = (uint32_t(stream[0]) << 24) | (uint32_t(stream[1]) << 16) | (uint32_t(stream[2]) << 8) |
                              stream[3];
            if (stream.size() < 4 + size_t(length)) break;
            uint32_t id = (uint32_t(stream[5]) << 24) | (uint32_t(stream[6]) << 16) | (uint32_t(stream[7]) << 8) |
                          stream[8];
            if (stream[4] != 1) outstanding.push_back(id);  // INIT carries a version, no id
            stream.erase(stream.begin(), stream.begin() + 4 + long(length));
        }
    }

    std::vector<VARIANT> held;
    size_t seen = 0;
    WireBytes stream;
    std::vector<uint32_t> outstanding;
};

// Returns the codes OnResult reported; more than one per started operation traps.
inline std::vector<int32_t> SftpReplyFuzzOne(const uint8_t* data, size_t size) {
    if (size < 2) return {};
    const uint8_t op = data[0];
    const uint8_t settings = data[1];
    data += 2;
    size -= 2;
    SftpFuzzRun run((settings & 1) ? 64 : 1);
    if (!run.Enter(settings)) return {};
    run.Start(op);

    auto take = [&](size_t n) {
        n = n < size ? n : size;
        std::span<const uint8_t> s(data, n);
        data += n;
        size -= n;
        return s;
    };
    auto byte = [&]() -> uint8_t {
        auto s = take(1);
        return s.empty() ? 0 : s[0];
    };
    // Bounded: every step consumes at least one byte.
    while (size > 0 && run.h.Session() != nullptr) {
        const uint8_t step = byte();
        switch (step % 4) {
            case 0: run.ChannelData(take(byte())); break;
            case 1: {
                const uint8_t typeByte = byte();
                const uint8_t pick = byte();
                const size_t length = (size_t(byte()) << 8) | byte();
                auto body = take(length);
                const uint8_t type = typeByte < 0xF0 ? kSftpReplyTypes[typeByte % 5] : typeByte;
                const uint32_t id = run.TakeId(pick);
                Payload p;
                p.U32(uint32_t(body.size() + 5)).U8(type).U32(id).Raw(body);
                if ((step & 4) && p.b.size() > 1) {
                    size_t cut = 1 + pick % (p.b.size() - 1);
                    run.ChannelData(std::span<const uint8_t>(p.b.data(), cut));
                    run.ChannelData(std::span<const uint8_t>(p.b.data() + cut, p.b.size() - cut));
                } else {
                    run.ChannelData(p.b);
                }
                break;
            }
            case 2: run.ChannelData(take(byte()), true); break;
            default:
                switch ((step >> 2) % 4) {
                    case 0: run.h.client->vtbl->Abort(run.h.client); break;
                    case 1: run.Start(byte()); break;
                    case 2: run.h.Send(93, Payload().U32(0).U32(1u << 20)); break;
                    default: run.h.Send(97, Payload().U32(0)); break;
                }
                break;
        }
    }
    if (run.Results() > run.started || run.h.broken) __builtin_trap();
    return run.h.record.results;
}

}  // namespace velunor::fuzz
