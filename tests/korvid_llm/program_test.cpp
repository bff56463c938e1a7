// The real korvid-llm program as a child process, fed through its standard input.

#include "bin/korvid-llm/threads.hpp"
#include "support/build_paths.hpp"
#include "korvid_llm/llm_fixture.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <map>
#include <regex>

using korvid::testing::ProgramOutcome;
using korvid::testing::TinyModel;

namespace {

// Starts the built program anew for each case and compares its exit code and output with expected
// text. The fixture writes tiny models whose answer is set by their spec, which makes replies
// predictable, and elapsed times are replaced by 0 before comparing. The tests go from failures at
// start, through the replies to single lines, to the end of the input. The last test does without
// the fixture, because it must choose the OpenMP environment itself.
std::string const PROGRAM = (korvid::testing::binary_dir() + "/korvid-llm");

class Program : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Child processes inherit the CPU mask, so
    // pinning the test process also pins the programs it starts.
    static void SetUpTestSuite() { korvid::testing::keep_to_one_cpu(); }

    ProgramOutcome run(std::vector<std::string> const& arguments, std::string const& input = {})
    {
        // Waiting worker threads sleep instead of spinning (see llm_fixture.hpp).
        return korvid::testing::run_program(PROGRAM, arguments, { { "OMP_WAIT_POLICY", "passive" } }, input);
    }

    std::string model(TinyModel const& spec = {}) { return m_models.write(spec).string(); }

    // Elapsed times vary from run to run.
    static std::string without_times(std::string const& out) { return std::regex_replace(out, std::regex(R"("ms":\d+)"), R"("ms":0)"); }

private:
    // A member, so that the model files stay in place until the test that wrote them has ended.
    korvid::testing::TinyModels m_models;
};

// A request is waiting on standard input in every case, yet the fatal line must be the only
// output: the program has to give up before it answers anything.
TEST_F(Program, EndsWithOneFatalLineWhenItCannotStart)
{
    auto const usable = model();
    auto const without_template = model({ "ok", true, "" });
    struct Case {
        std::vector<std::string> arguments;
        std::string fatal;
    };
    // An option takes the next word as its value whatever it looks like: in `--model --ctx 512`
    // the path is `--ctx`, which leaves 512 as an unknown argument. 4294967296 is one more than 32
    // unsigned bits can hold and fails as a number, while 4294967295 still fits and fails only
    // when the context is made.
    Case const cases[] = {
        { {}, "--model fehlt" },
        { { "--model", usable, "--ctx" }, "--ctx ohne Wert" },
        { { "--model", usable, "--ctx", "4k" }, "invalid digit found in string" },
        { { "--model", usable, "--gpu-layers", "4294967296" }, "number too large to fit in target type" },
        { { "--model=" + usable }, "unbekanntes Argument --model=" + usable },
        { { "--model", "--ctx", "512" }, "unbekanntes Argument 512" },
        { { "--model", usable + ".missing" }, "Modell laden: null result from llama cpp" },
        { { "--model", "--ctx" }, "Modell laden: null result from llama cpp" },
        { { "--model", without_template }, "Chat-Vorlage: chat template not found - returned null pointer" },
        { { "--model", usable, "--ctx", "4294967295" }, "Kontext: null reference from llama.cpp" },
    };
    for (auto const& c : cases) {
        auto const outcome = run(c.arguments, "{\"id\":1,\"system\":\"s\",\"user\":\"u\"}\n");
        auto const shown = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(outcome.exit_code, 2) << shown;
        EXPECT_EQ(outcome.out, "{\"fatal\":\"" + c.fatal + "\"}\n") << shown;
        EXPECT_EQ(outcome.err, "") << shown;
    }
}

TEST_F(Program, AnswersEveryNonBlankLineInOrder)
{
    // The error columns follow from these lines. `{"id":2,"user":"u"}` is 19 characters long, and
    // the missing field is noticed at its closing brace; in the line with id 6 the second `"user"`
    // ends at column 38. The array is read by position as id, system and user.
    std::string const input = std::string("{\"id\":1,\"system\":\"Sei knapp.\",\"user\":\"hallo\"}\n")
        + "\n   \t \r\n\xEF\xBB\xBF\xEF\xBB\xBF\n" // blank, white space and byte-order marks: no reply
        + "{\"id\":2,\"user\":\"u\"}\n"
        + "{\"id\":6,\"system\":\"s\",\"user\":\"u\",\"user\":\"v\"}\n"
        + "[3,\"Sei knapp.\",\"hallo\"]\r\n"
        + "{\"id\":4,\"system\":\"ab\\u0000\",\"user\":\"u\"}\n"
        + "\xEF\xBB\xBF{\"id\":5,\"system\":\"\",\"user\":\"\",\"max_tokens\":1,\"temperature\":0.7}\n"
        + "{\"id\":5,\"system\":\"s\",\"user\":\"u\",\"max_tokens\":0}"; // the last line lacks its line end
    // The answer begins with a tab and ends with a space, which the reply loses, while the line
    // break inside it is kept and escaped. Zero GPU layers make the ready line say `false` on any
    // build.
    auto const outcome = run({ "--model", model({ "\t\"Ja\n\xC3\xA4 " }), "--gpu-layers", "0", "--ctx", "512" }, input);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(without_times(outcome.out),
        "{\"ms\":0,\"ready\":true,\"gpu\":false}\n"
        "{\"id\":1,\"text\":\"\\\"Ja\\n\xC3\xA4\",\"ms\":0}\n"
        "{\"error\":\"Anfrage unlesbar: missing field `system` at line 1 column 19\"}\n"
        "{\"error\":\"Anfrage unlesbar: duplicate field `user` at line 1 column 38\"}\n"
        "{\"id\":3,\"text\":\"\\\"Ja\\n\xC3\xA4\",\"ms\":0}\n"
        "{\"id\":4,\"error\":\"nul byte found in provided data at position: 2\",\"ms\":0}\n"
        "{\"id\":5,\"text\":\"\",\"ms\":0,\"truncated\":true}\n"
        "{\"id\":5,\"text\":\"\",\"ms\":0,\"truncated\":true}\n");
}

// In the second case the byte 0xFF, which cannot occur in UTF-8, ends the reading: request 1 is
// answered, request 3 is not, and the exit code is still 0.
TEST_F(Program, StopsReadingAtTheEndOrAtALineThatIsNotUtf8)
{
    auto const path = model();
    struct Case {
        std::string_view name;
        std::string input;
        std::string answers;
    };
    Case const cases[] = {
        { "input closed at once", "", "" },
        { "broken line", "{\"id\":1,\"system\":\"s\",\"user\":\"u\"}\n{\"id\":2,\"system\":\"s\",\"user\":\"\xFF\"}\n{\"id\":3,\"system\":\"s\",\"user\":\"u\"}\n",
            "{\"id\":1,\"text\":\"ok\",\"ms\":0}\n" },
    };
    for (auto const& c : cases) {
        auto const outcome = run({ "--model", path, "--ctx", "512" }, c.input);
        EXPECT_EQ(outcome.exit_code, 0) << c.name;
        EXPECT_EQ(outcome.err, "") << c.name;
        // The default asks for the GPU; the line says whether this build could place layers there.
        std::string const ready = llama_supports_gpu_offload() ? "{\"ms\":0,\"ready\":true,\"gpu\":true}\n"
                                                               : "{\"ms\":0,\"ready\":true,\"gpu\":false}\n";
        EXPECT_EQ(without_times(outcome.out), ready + c.answers) << c.name;
    }
}

}

// The program's own spin count reaches the OpenMP runtime, which shows it when asked to, and what
// the environment sets instead applies.
TEST(ProgramWaitPolicy, TheProgramsSpinCountOrTheEnvironmentsSettingsApply)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::string shown;
    };
    // OMP_DISPLAY_ENV makes the runtime print its settings to standard error. The first row sets
    // nothing else and so shows the program's own count; the others show that a wait policy or
    // spin count from outside wins.
    Case const cases[] = {
        { { { "OMP_DISPLAY_ENV", "verbose" } }, "GOMP_SPINCOUNT = '" + std::string(korvid::llm::BARRIER_SPIN_ROUNDS) + "'" },
        { { { "OMP_DISPLAY_ENV", "verbose" }, { "OMP_WAIT_POLICY", "active" } }, "OMP_WAIT_POLICY = 'ACTIVE'" },
        { { { "OMP_DISPLAY_ENV", "verbose" }, { "OMP_WAIT_POLICY", "passive" } }, "GOMP_SPINCOUNT = '0'" },
        { { { "OMP_DISPLAY_ENV", "verbose" }, { "GOMP_SPINCOUNT", "50" } }, "GOMP_SPINCOUNT = '50'" },
    };
    for (auto const& c : cases) {
        // Without arguments the program stops at the missing model, which is enough here, as the
        // settings are printed even so. They are searched for one entry because the listing holds
        // many more.
        auto const outcome = korvid::testing::run_program(PROGRAM, {}, c.environment);
        EXPECT_EQ(outcome.out, "{\"fatal\":\"--model fehlt\"}\n");
        EXPECT_NE(outcome.err.find(c.shown), std::string::npos) << outcome.err;
    }
}
