// A 200 MB model file from a loopback server through the direct download, against `curl -o` on
// the same address; its verification against `sha256sum` on the same file. The ratios asked
// for are the pairs' times: direct/curl and verify/sha256sum.

#include "managers/model/download/direct_download.hpp"
#include "managers/model/download/verification.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvid::managers::model::download;

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;

struct LoopbackFile {
    LoopbackFile()
    {
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy" })
            unsetenv(name);
        content.resize(kFileBytes);
        std::uint32_t state = 1;
        for (auto& c : content) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        server.Get("/model.bin", [this](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(content.size(), "application/octet-stream",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(content.data() + offset, std::min<std::size_t>(length, 1 << 20));
                });
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        file = dir / "model.bin";
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        digest = sha256_file(file).value();
    }
    ~LoopbackFile()
    {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/model.bin"; }

    std::string content;
    httplib::Server server;
    int port { 0 };
    std::thread thread;
    korvid::testing::TempDir dir;
    fs::path file;
    std::string digest;
};

LoopbackFile& loopback()
{
    static LoopbackFile instance;
    return instance;
}

std::map<std::string, std::string> plain_environment()
{
    return { { "PATH", "/usr/bin:/bin" } };
}

void BM_DirectDownload(benchmark::State& state)
{
    auto& served = loopback();
    auto const partial = served.dir / "direct.bin.partial";
    DownloadContext context { [](std::string_view, korvid::Json const&) {}, DownloadTimings {} };
    DownloadTarget target { .model_id = "bench" };
    for (auto _ : state) {
        fs::remove(partial);
        auto const result = download_file(std::nullopt, context, target, served.url(), partial, {}, std::nullopt);
        if (!result || fs::file_size(partial) != kFileBytes)
            state.SkipWithError("the direct download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlTool(benchmark::State& state)
{
    auto& served = loopback();
    auto const out = (served.dir / "curl.bin").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out); // as the direct download starts without a partial file
        state.ResumeTiming();
        auto const outcome = korvid::testing::run_program("/usr/bin/curl", { "-s", "-o", out, served.url() }, plain_environment());
        if (outcome.exit_code != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_VerifyDownload(benchmark::State& state)
{
    auto& served = loopback();
    for (auto _ : state)
        if (!verify_download(served.file, served.digest, "bench"))
            state.SkipWithError("verification failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_VerifyDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sha256sumTool(benchmark::State& state)
{
    auto& served = loopback();
    for (auto _ : state) {
        auto const outcome = korvid::testing::run_program("/usr/bin/sha256sum", { served.file.string() }, plain_environment());
        if (outcome.exit_code != 0 || !outcome.out.starts_with(served.digest))
            state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
