// The local model's ranged download (eight parallel pieces) of a 200 MB file from a loopback
// server, against `curl -o` on the same address. The ratio asked for is curl's time over ours.
// The digest is left unknown so that both sides only transfer and write.

#include "korvid/local_llm/local_llm.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvid::local_llm;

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
        // httplib answers a Range header of a sized content provider with 206 and that range.
        server.Get("/model.gguf", [this](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(content.size(), "application/octet-stream",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(content.data() + offset, std::min<std::size_t>(length, 1 << 20));
                });
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoopbackFile()
    {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/model.gguf"; }

    std::string content;
    httplib::Server server;
    int port { 0 };
    std::thread thread;
    korvid::testing::TempDir dir;
};

LoopbackFile& loopback()
{
    static LoopbackFile instance;
    return instance;
}

void BM_RangedPieceDownload(benchmark::State& state)
{
    auto& served = loopback();
    LocalLlmConfig config;
    config.data_folder = served.dir.path();
    config.model_size = kFileBytes;
    config.model_url = served.url();
    config.model_sha256.clear();
    LocalLlm llm(config);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(served.dir.path() / "llm");
        state.ResumeTiming();
        auto const outcome = llm.korvid_local_llm_download();
        if (!outcome || !llm.local_model_downloaded())
            state.SkipWithError(outcome ? "the file is not complete" : outcome.error().message().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RangedPieceDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlTool(benchmark::State& state)
{
    auto& served = loopback();
    auto const out = (served.dir.path() / "curl.bin").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        auto const outcome = korvid::testing::run_program("/usr/bin/curl", { "-s", "-o", out, served.url() },
            { { "PATH", "/usr/bin:/bin" } });
        if (outcome.exit_code != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
