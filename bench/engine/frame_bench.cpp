// A Run frame with 30 s of 16 kHz audio: its audio section must move at memory speed. The
// reference is a bare pread of the same bytes into fresh storage of their size; reading the
// frame's audio section should cost at most 1.1x that, also when it arrives in small pieces
// through a pipe.

#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace korvid::engine_supervisor::protocol;

// 480,000 samples, or 1,920,000 bytes as floats. The sine is the same on every call, so all cases
// here move identical audio.
std::vector<float> thirty_seconds()
{
    std::vector<float> samples(30 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * std::sin(float(i) * 0.05f);
    return samples;
}

// Builds the complete frame, audio included, in each pass; the samples are made once outside the
// loop.
void BM_EncodeRunFrame(benchmark::State& state)
{
    auto const samples = thirty_seconds();
    RunRequest request;
    request.options.language = "de";
    for (auto _ : state) {
        auto frame = encode_request_frame(request, samples);
        benchmark::DoNotOptimize(frame->data());
    }
    // Counts the audio bytes alone, 1,920,000 per pass; the few bytes of the request and the
    // length fields are left out.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * 4));
}
BENCHMARK(BM_EncodeRunFrame);

// Encodes one frame up front, then rewinds and reads it back in each pass, decoding the request as
// well as fetching the audio.
void BM_DecodeRunFrame(benchmark::State& state)
{
    auto const samples = thirty_seconds();
    RunRequest request;
    request.options.language = "de";
    auto frame = encode_request_frame(request, samples);
    // A memory file involves no disk and, unlike a pipe, can be rewound for the next pass.
    int const fd = memfd_create("run-frame", 0);
    if (fd < 0 || write(fd, frame->data(), frame->size()) != ssize_t(frame->size())) {
        state.SkipWithError("memfd");
        return;
    }
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        // Each pass gets a new reader, because the descriptor was moved back underneath the
        // previous one.
        FrameReader reader(fd);
        auto length = reader.read_frame_start();
        // The reads must follow the frame's layout: request length, request, audio length, audio.
        // The double dereference goes through the result and then the optional inside it.
        auto section = reader.read_frame_section(**length);
        auto decoded = read_request(*section);
        auto audio = reader.read_audio_section(*reader.read_length());
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(audio->data());
    }
    close(fd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * 4));
}
BENCHMARK(BM_DecodeRunFrame);


// The audio section alone, read by the frame reader and by one bare pread.
struct AudioFile {
    // Stays -1 when the file could not be made; callers test for that before using the other
    // fields.
    int fd { -1 };
    std::size_t audio_offset { 0 }; // where the audio length field starts
    std::size_t audio_bytes { 0 };
};

// Writes one encoded frame to a memory file and works out where its audio part begins. The caller
// owns the descriptor and closes it.
AudioFile run_frame_file()
{
    auto const samples = thirty_seconds();
    RunRequest request;
    request.options.language = "de";
    auto frame = encode_request_frame(request, samples);
    AudioFile file;
    file.fd = memfd_create("run-frame", 0);
    if (file.fd < 0 || write(file.fd, frame->data(), frame->size()) != ssize_t(frame->size()))
        return {};
    file.audio_bytes = samples.size() * 4;
    // The audio ends the frame, with its 4-byte length just before it. If the request part took
    // 100 bytes, the frame would have 1,920,104: the length field would start at 100 and the
    // samples at 104.
    file.audio_offset = frame->size() - file.audio_bytes - 4;
    return file;
}

void BM_ReadAudioSection(benchmark::State& state)
{
    auto const file = run_frame_file();
    if (file.fd < 0) {
        state.SkipWithError("memfd");
        return;
    }
    for (auto _ : state) {
        // Seeks to the length field, not to the samples, since read_length() has to consume those
        // four bytes first.
        lseek(file.fd, off_t(file.audio_offset), SEEK_SET);
        FrameReader reader(file.fd);
        auto audio = reader.read_audio_section(*reader.read_length());
        benchmark::DoNotOptimize(audio->data());
    }
    close(file.fd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.audio_bytes));
}
BENCHMARK(BM_ReadAudioSection);

void BM_PreadAudioBytes(benchmark::State& state)
{
    auto const file = run_frame_file();
    if (file.fd < 0) {
        state.SkipWithError("memfd");
        return;
    }
    for (auto _ : state) {
        // new float[] leaves the storage uninitialised. std::make_unique<float[]> would zero
        // 1,920,000 bytes first and make the reference slower than a bare read.
        std::unique_ptr<float[]> samples(new float[file.audio_bytes / 4]);
        // The extra 4 skips the length field. pread takes its own offset, so no seek is needed
        // between passes.
        auto const got = pread(file.fd, samples.get(), file.audio_bytes, off_t(file.audio_offset + 4));
        if (got != ssize_t(file.audio_bytes)) {
            state.SkipWithError("short pread");
            break;
        }
        benchmark::DoNotOptimize(samples.get());
    }
    close(file.fd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.audio_bytes));
}
BENCHMARK(BM_PreadAudioBytes);

// The same frame through a pipe, written by another thread in pieces of the given size, as the
// worker's output and input arrive.
void BM_ReadRunFrameFromPipe(benchmark::State& state)
{
    auto const samples = thirty_seconds();
    RunRequest request;
    request.options.language = "de";
    auto const frame = encode_request_frame(request, samples);
    auto const piece = std::size_t(state.range(0));
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        // The writer needs its own thread: a Linux pipe holds 64 KiB by default, so writing the
        // whole frame before reading any of it would block for good.
        std::thread writer([&] {
            for (std::size_t at = 0; at < frame->size();) {
                // A write may take fewer bytes than offered, so the position advances by what was
                // written. With pieces of 65,536 the audio alone needs at least 30 writes.
                auto const written = write(fds[1], frame->data() + at, std::min(piece, frame->size() - at));
                if (written <= 0)
                    break;
                at += std::size_t(written);
            }
            // Closing the write end gives the reader an end of file, should the writer have
            // stopped early, in place of an endless wait.
            close(fds[1]);
        });
        FrameReader reader(fds[0]);
        auto length = reader.read_frame_start();
        auto section = reader.read_frame_section(**length);
        auto audio = reader.read_audio_section(*reader.read_length());
        benchmark::DoNotOptimize(audio->data());
        // The join comes before the read end is closed; a write to a pipe with no reader raises
        // SIGPIPE.
        writer.join();
        close(fds[0]);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * 4));
}
BENCHMARK(BM_ReadRunFrameFromPipe)->Arg(4096)->Arg(65536)->UseRealTime();

}
