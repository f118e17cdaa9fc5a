/*
 * Times push and drain on two buffers, with packets of 1500 and 16384 bytes. The memory buffer is
 * emptied after each push, while the file-backed one gets 1000 packets up front and then gives
 * back at most one packet per push, so its backlog stays for the whole run.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/memfile_buffer.h"
#include "common/memory_buffer.h"

namespace {

namespace fs = std::filesystem;

// One reader pass: push a packet, then peek and drain everything.
void cycle(qv::DataBuffer &buf, const qv::Uint8Vector &packet) {
    buf.push(qv::Uint8View{packet.data(), packet.size()});
    while (true) {
        auto [error, chunk] = buf.peek();
        if (error || chunk.empty()) {
            break;
        }
        buf.drain(chunk.size());
    }
}

void BM_MemoryBufferPushDrain(benchmark::State &state) {
    qv::Uint8Vector packet(size_t(state.range(0)), 0x5a);
    qv::MemoryBuffer buf;
    for (auto _ : state) {
        cycle(buf, packet);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemoryBufferPushDrain)->Arg(1500)->Arg(16384);

// The reader lags behind: a backlog lives in the spill file while packets keep coming.
void BM_MemfileBufferSpilledBacklog(benchmark::State &state) {
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    // mkdtemp writes the real name over the X's in tmpl, so the paths below name the directory it
    // made.
    if (mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    {
        // The inner scope destroys the buffer before remove_all deletes the directory its path is
        // in.
        qv::MemfileBuffer buf(tmpl + "/conn", 64 * 1024, 64 * 1024 * 1024);
        qv::Uint8Vector packet(size_t(state.range(0)), 0x5a);
        for (int i = 0; i < 1000; ++i) {
            buf.push(qv::Uint8View{packet.data(), packet.size()});
        }
        for (auto _ : state) {
            buf.push(qv::Uint8View{packet.data(), packet.size()});
            auto [error, chunk] = buf.peek();
            // The cap matters when a chunk is larger than one packet: draining it whole would eat
            // up the backlog.
            buf.drain(std::min<uint64_t>(chunk.size(), packet.size()));
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    }
    fs::remove_all(tmpl);
}
BENCHMARK(BM_MemfileBufferSpilledBacklog)->Arg(1500)->Arg(16384);

} // namespace

BENCHMARK_MAIN();
