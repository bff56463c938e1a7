// A 256-token clean-up by the real korvid-llm program on a model of the local model's layer shape
// (sized_model.hpp), on the machine as it is and again while one busy process per core competes
// for the CPUs, in the session the program was started from and as a session apart. The program
// chooses its threads and waiting itself; the figures are the medians of the requests' own times
// ("ms" of the replies), and loaded_over_idle and load_apart_over_idle their ratios to the idle
// time.
//
// The model file (about 600 MB) is written once into the build folder. GenerationAgainstLlamaBench
// runs llama.cpp's own llama-bench on the same model for comparison; llama_bench.sh in this folder
// builds it (once) and runs its prompt and generation tests under both ways of waiting.

#include "bin/korvid-llm/threads.hpp"
#include "llm/sized_model.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "support/run_program.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr int REQUESTS = 3;
constexpr int ANSWER_TOKENS = 256;

fs::path model_path()
{
    fs::path const path = KORVID_BINARY_DIR "/bench/local-model-shape.gguf";
    if (!fs::exists(path)) {
        auto const partial = fs::path(path).concat(".part");
        korvid::bench::write_sized_model(partial, korvid::bench::LOCAL_MODEL_SHAPE);
        fs::rename(partial, path);
    }
    return path;
}

// One process per CPU this program may run on (all of them, or those a taskset leaves it) that
// only computes, until the object goes.
int allowed_cpu_count()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                 : static_cast<int>(std::thread::hardware_concurrency());
}

// In this program's session, or all in one session of their own, as a build started in a
// terminal runs: where the kernel groups sessions (autogroup), the CPU time is shared between the
// two sessions first and only then between their processes.
enum class Session { Ours, OwnOne };

class BusyProcesses {
public:
    explicit BusyProcesses(Session session)
    {
        auto const cpus = allowed_cpu_count();
        if (session == Session::Ours) {
            for (int i = 0; i < cpus; ++i)
                if (auto const pid = ::fork(); pid == 0)
                    spin();
                else if (pid > 0)
                    m_pids.push_back(pid);
            return;
        }
        // The first process leads the new session and its process group, and starts the others in it.
        auto const leader = ::fork();
        if (leader == 0) {
            ::setsid();
            for (int i = 1; i < cpus; ++i)
                if (::fork() == 0)
                    spin();
            spin();
        }
        if (leader > 0)
            m_group = leader;
    }
    ~BusyProcesses()
    {
        for (auto pid : m_pids)
            ::kill(pid, SIGKILL);
        for (auto pid : m_pids)
            ::waitpid(pid, nullptr, 0);
        if (m_group > 0) {
            // The leader may not have made its group yet; the others are children of the leader,
            // which init reaps.
            ::kill(-m_group, SIGKILL);
            ::kill(m_group, SIGKILL);
            ::waitpid(m_group, nullptr, 0);
        }
    }
    BusyProcesses(BusyProcesses const&) = delete;
    BusyProcesses& operator=(BusyProcesses const&) = delete;

private:
    [[noreturn]] static void spin()
    {
        volatile std::uint64_t n = 0;
        for (;;)
            n = n + 1;
    }

    std::vector<pid_t> m_pids;
    pid_t m_group { 0 };
};

// The times ("ms") of the replies to the requests in `input` in one program run, each of which
// must have spent its whole budget; empty when the program failed. The program starts as korvid's
// worker starts it: in a session of its own, its standard error discarded.
std::vector<double> request_ms(fs::path const& model, std::string const& input)
{
    namespace process = korvid::platform::process;
    process::ignore_sigpipe();
    process::SpawnOptions options;
    options.program = KORVID_BINARY_DIR "/korvid-llm";
    options.arguments = { "--model", model.string(), "--gpu-layers", "0", "--ctx", "4096" };
    options.discard_stderr = true;
    options.own_session = true;
    auto spawned = process::spawn(options);
    if (!spawned)
        return {};
    // A few short lines: the pipe holds them all.
    bool const written = korvid::platform::system::write_all(spawned->stdin_write.get(), input).has_value();
    spawned->stdin_write.reset();
    std::string out;
    char buffer[4096];
    while (auto const got = korvid::platform::system::read_some(spawned->stdout_read.get(), buffer, sizeof buffer)) {
        if (*got == 0)
            break;
        out.append(buffer, *got);
    }
    auto const status = spawned->child->wait_for(std::chrono::minutes(10));
    std::vector<double> times;
    if (!written || status != process::ExitStatus { false, 0 })
        return times;
    std::regex const reply(R"(\{"id":\d+,"text":.*"ms":(\d+),"truncated":true\})");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), reply); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of the requests' times in milliseconds; negative when the program failed.
double median_request_ms(fs::path const& model)
{
    std::string input;
    for (int i = 1; i <= REQUESTS; ++i)
        input += "{\"id\":" + std::to_string(i)
            + ",\"system\":\"Bereinige den diktierten Text.\",\"user\":\"hallo welt das ist diktat nummer " + std::to_string(i)
            + "\",\"max_tokens\":" + std::to_string(ANSWER_TOKENS) + "}\n";
    auto const times = request_ms(model, input);
    return times.size() == REQUESTS ? median(times) : -1;
}

// What llama-bench measures as pp512 and tg256 at depth 512 (llama_bench.sh runs it so), in a
// program that has served a request already, as the manager's worker has: a request whose prompt
// is 512 tokens with no answer, of which all but the template's opening are computed, then the
// same request with a 256-token answer, which reuses the computed prompt and so decodes its last
// prompt token and the 256 answer tokens one at a time. The context is the manager's 4096
// tokens, the threads are the program's choice.
constexpr int PROMPT_TOKENS = 512;
// The chat template's tokens around the system text and an empty user text, and those before it.
constexpr int TEMPLATE_TOKENS = 31;
constexpr int TEMPLATE_OPENING = 9;

void PromptAndGenerationLikeLlamaBench(benchmark::State& state)
{
    auto const model = model_path();
    auto const request = [](int id, char filler, int max_tokens) {
        return "{\"id\":" + std::to_string(id) + ",\"system\":\"" + std::string(PROMPT_TOKENS - TEMPLATE_TOKENS, filler)
            + "\",\"user\":\"\",\"max_tokens\":" + std::to_string(max_tokens) + "}\n";
    };
    std::vector<double> prompt_ms, answer_ms;
    for (auto _ : state) {
        for (int round = 0; round < REQUESTS; ++round) {
            auto const times = request_ms(model, request(1, 'j', 0) + request(2, 'i', 0) + request(3, 'i', ANSWER_TOKENS));
            if (times.size() != 3) {
                state.SkipWithError("korvid-llm did not answer every request");
                return;
            }
            prompt_ms.push_back(times[1]);
            answer_ms.push_back(times[2]);
        }
    }
    state.counters["pp512_tokens_per_s"] = (PROMPT_TOKENS - TEMPLATE_OPENING) * 1000.0 / median(prompt_ms);
    state.counters["tg256_tokens_per_s"] = (ANSWER_TOKENS + 1) * 1000.0 / median(answer_ms);
}
BENCHMARK(PromptAndGenerationLikeLlamaBench)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// llama.cpp's llama-bench as llama_bench.sh builds it into the build folder.
fs::path const LLAMA_BENCH = KORVID_BINARY_DIR "/llama-bench/build/bin/llama-bench";

// llama-bench's generation speed in tokens per second (tg256 at depth 512) with its default,
// spinning wait; negative when it failed. The mean of its CSV line is the next to last column.
double llama_bench_generation(fs::path const& model, int threads)
{
    auto const outcome = korvid::testing::run_program(LLAMA_BENCH.string(),
        { "-m", model.string(), "-t", std::to_string(threads), "-p", "0", "-n", std::to_string(ANSWER_TOKENS), "-d",
            std::to_string(PROMPT_TOKENS), "-b", "512", "-ub", "512", "-r", "1", "-o", "csv" },
        {});
    if (outcome.exit_code != 0)
        return -1;
    std::istringstream lines(outcome.out);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty())
            last = line;
    std::vector<std::string> fields;
    std::istringstream columns(last);
    for (std::string field; std::getline(columns, field, ',');)
        fields.push_back(field);
    if (fields.size() < 2)
        return -1;
    fields.pop_back();
    auto mean = fields.back();
    std::erase(mean, '"');
    try {
        return std::stod(mean);
    } catch (std::exception const&) {
        return -1;
    }
}

// Generation on an idle machine against llama-bench's default wait at the thread count korvid-llm
// takes when its cores are idle, alternating the two programs so that a change in the machine
// touches both; the medians and their ratio.
void GenerationAgainstLlamaBench(benchmark::State& state)
{
    if (!fs::exists(LLAMA_BENCH)) {
        state.SkipWithError("no llama-bench: run bench/llm/llama_bench.sh with this build folder once");
        return;
    }
    auto const model = model_path();
    auto const threads = korvid::llm::decode_threads(korvid::llm::physical_core_count());
    auto const request = [](int id, char filler, int max_tokens) {
        return "{\"id\":" + std::to_string(id) + ",\"system\":\"" + std::string(PROMPT_TOKENS - TEMPLATE_TOKENS, filler)
            + "\",\"user\":\"\",\"max_tokens\":" + std::to_string(max_tokens) + "}\n";
    };
    std::vector<double> ours, reference;
    for (auto _ : state) {
        for (int round = 0; round < REQUESTS; ++round) {
            auto const times = request_ms(model, request(1, 'j', 0) + request(2, 'i', 0) + request(3, 'i', ANSWER_TOKENS));
            auto const theirs = llama_bench_generation(model, threads);
            if (times.size() != 3 || theirs <= 0) {
                state.SkipWithError("korvid-llm or llama-bench gave no result");
                return;
            }
            ours.push_back((ANSWER_TOKENS + 1) * 1000.0 / times[2]);
            reference.push_back(theirs);
        }
    }
    state.counters["threads"] = threads;
    state.counters["tg256_tokens_per_s"] = median(ours);
    state.counters["llama_bench_tg256_tokens_per_s"] = median(reference);
    state.counters["ours_over_llama_bench"] = median(ours) / median(reference);
}
BENCHMARK(GenerationAgainstLlamaBench)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Idle and loaded runs alternate, so that a change in the rest of the machine touches both. The
// load runs once in this program's session, the one korvid-llm was started from, and once as a
// session of its own.
void CleanUp256TokensIdleAndUnderLoad(benchmark::State& state)
{
    auto const model = model_path();
    std::vector<double> idle, loaded, loaded_apart;
    for (auto _ : state) {
        for (int round = 0; round < REQUESTS; ++round) {
            idle.push_back(median_request_ms(model));
            {
                BusyProcesses busy(Session::Ours);
                loaded.push_back(median_request_ms(model));
            }
            {
                BusyProcesses busy(Session::OwnOne);
                loaded_apart.push_back(median_request_ms(model));
            }
            if (idle.back() < 0 || loaded.back() < 0 || loaded_apart.back() < 0) {
                state.SkipWithError("korvid-llm did not answer every request with a full answer");
                return;
            }
        }
    }
    state.counters["busy_processes"] = static_cast<double>(allowed_cpu_count());
    state.counters["idle_ms"] = median(idle);
    state.counters["loaded_ms"] = median(loaded);
    state.counters["loaded_over_idle"] = median(loaded) / median(idle);
    state.counters["load_apart_ms"] = median(loaded_apart);
    state.counters["load_apart_over_idle"] = median(loaded_apart) / median(idle);
    state.counters["idle_tokens_per_s"] = ANSWER_TOKENS * 1000.0 / median(idle);
}
BENCHMARK(CleanUp256TokensIdleAndUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}
