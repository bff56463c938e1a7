// The model file's ranged download from a loopback server, the piece record and the status.

#include "korvid/local_llm/local_llm.hpp"
#include "events/event_names.hpp"
#include "models/download_test_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace korvid;
using namespace korvid::local_llm;
using korvid::testing::DownloadTestServer;
using korvid::testing::LogCapture;
using korvid::testing::ServedFile;

namespace {

constexpr std::uint64_t kPiece = 65536;

// The fixed seed gives the same bytes on every run, and a shorter result is a prefix of a longer
// one. Random content also makes a piece written at the wrong offset show up in a comparison,
// which a repeated pattern could hide.
std::string random_bytes(std::size_t size)
{
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

std::string sha256_hex(std::string const& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (auto byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// With ranges off, the server answers a piece request with 200 and not as a partial answer.
ServedFile served(std::string const& content, bool ranges = true)
{
    ServedFile file {};
    file.content = content;
    file.ranges = ranges;
    return file;
}

// A file that cannot be opened reads as an empty string, so comparing it with the model's content
// fails without a separate check.
std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

class Download : public ::testing::Test {
protected:
    // 15 whole pieces and a short last one.
    std::string const m_content = random_bytes(15 * kPiece + 12345);

    fs::path model_path() const { return m_data.path() / "llm" / LOCAL_MODEL_FILE_NAME; }
    // Swaps the last five characters for ".gguf.part", which relies on the model's name ending in
    // ".gguf"; the effect is to append ".part".
    fs::path partial_path() const { return model_path().string().replace(model_path().string().size() - 5, 5, ".gguf.part"); }
    fs::path record_path() const { return partial_path().string() + ".done"; }

    // Builds a downloader whose expected size and digest belong to m_content, with waits short
    // enough for a test. adjust runs last, so a test can replace any of these values, the address
    // included.
    std::unique_ptr<LocalLlm> make(std::string const& path, std::function<void(LocalLlmConfig&)> adjust = {})
    {
        LocalLlmConfig config;
        config.data_folder = m_data.path();
        config.model_size = m_content.size();
        config.model_url = m_server.url(path);
        config.model_sha256 = sha256_hex(m_content);
        config.events = m_events;
        auto& t = config.timings;
        t.piece_size = kPiece;
        t.progress_interval = std::chrono::milliseconds(20);
        t.response_timeout = std::chrono::milliseconds(2000);
        // Longer than the 200 ms that the slowest server in these tests pauses between chunks, so
        // a slow transfer is not taken for a stalled one.
        t.chunk_timeout = std::chrono::milliseconds(1000);
        t.duplicate_after = std::chrono::milliseconds(1000);
        t.idle_wait = std::chrono::milliseconds(20);
        t.retry_step = std::chrono::milliseconds(10);
        if (adjust)
            adjust(config);
        return std::make_unique<LocalLlm>(std::move(config));
    }

    // The set folds repeated requests for one range together, so its size is the number of
    // different pieces asked for, not the number of requests. The probe's one-byte range is left
    // out.
    std::set<std::string> piece_ranges(std::string const& path) const
    {
        std::set<std::string> ranges;
        for (auto const& request : m_server.requests(path))
            if (request.range != "bytes=0-0")
                ranges.insert(request.range);
        return ranges;
    }

    // The values keep the order in which the events were sent, so a test can check that progress
    // does not go backwards.
    std::vector<double> progress() const
    {
        std::vector<double> values;
        for (auto const& payload : m_events->events(::korvid::events::LocalLlmProgress::name))
            values.push_back(payload["downloaded"].get<double>());
        return values;
    }

    // The LocalLlm objects are locals of the test bodies and go before these members, so the
    // folder and the server are still there while one is being destroyed.
    korvid::testing::TempDir m_data;
    DownloadTestServer m_server;
    std::shared_ptr<korvid::testing::RecordingEvents> m_events = std::make_shared<korvid::testing::RecordingEvents>();
    LogCapture m_logs { LogCapture::Options { LOG_TARGET, false } };
};

TEST_F(Download, FetchesEveryPieceInParallelAfterTheProbeAndVerifiesTheFile)
{
    m_server.redirect("/hub/model.gguf", m_server.url("/files/model.gguf"));
    m_server.serve("/files/model.gguf", served(m_content));
    auto llm = make("/hub/model.gguf");
    auto const outcome = llm->korvid_local_llm_download();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();

    EXPECT_EQ(read_all(model_path()), m_content);
    EXPECT_FALSE(fs::exists(partial_path()));
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_TRUE(llm->local_model_downloaded());
    // One probe at the hub address; every piece, once each, at the address it ended at.
    ASSERT_EQ(m_server.requests("/hub/model.gguf").size(), 1u);
    EXPECT_EQ(m_server.requests("/hub/model.gguf")[0].range, "bytes=0-0");
    auto const ranges = piece_ranges("/files/model.gguf");
    // 15 whole pieces and the short one make 16. Range ends are inclusive: the first is 0-65535,
    // and the last starts at 15 * 65536 = 983040 and ends at 995384, one below the size of 995385.
    EXPECT_EQ(ranges.size(), 16u);
    EXPECT_TRUE(ranges.contains("bytes=0-65535"));
    EXPECT_TRUE(ranges.contains(fmt::format("bytes={}-{}", 15 * kPiece, m_content.size() - 1)));

    auto const values = progress();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), static_cast<double>(m_content.size()));
    // Pieces finish in any order, but the reported total must only grow.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // Compared as text because the byte counts have to go out as floating point numbers, here
    // 995385.0; a comparison of values would not notice an integer.
    EXPECT_EQ(m_events->events(::korvid::events::LocalLlmProgress::name).back().dump(),
        fmt::format("{{\"downloaded\":{0}.0,\"total\":{0}.0}}", m_content.size()));
    EXPECT_EQ(m_events->count(::korvid::events::LocalLlmChanged::name), 1u);
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell heruntergeladen"), 1);

    // Downloaded: the command returns at once, with no event.
    EXPECT_TRUE(llm->korvid_local_llm_download().has_value());
    EXPECT_EQ(m_events->count(::korvid::events::LocalLlmChanged::name), 1u);
}

TEST_F(Download, ACutPieceIsFetchedAgain)
{
    auto const whole = std::make_shared<ServedFile>(served(m_content));
    std::atomic<bool> cut_once { false };
    auto const piece3 = fmt::format("bytes={}-{}", 3 * kPiece, 4 * kPiece - 1);
    m_server.route("/model.gguf", [&, whole](httplib::Request const& request, httplib::Response& response) {
        // The range is tested first, so requests for other pieces do not use up the one cut.
        // exchange returns the old value, which lets exactly one request through even when the
        // server handles several at a time.
        if (request.get_header_value("Range") == piece3 && !cut_once.exchange(true)) {
            // The cut goes into a copy, because other requests may be reading the shared file at
            // the same moment.
            ServedFile cut = *whole;
            cut.cut_after = 1000;
            m_server.answer(cut, request, response);
            return;
        }
        m_server.answer(*whole, request, response);
    });
    auto llm = make("/model.gguf");
    auto const outcome = llm->korvid_local_llm_download();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(read_all(model_path()), m_content);
    // One log line means one repeat: the second request for piece 3 was answered in full.
    EXPECT_EQ(m_logs.matching("Korvid: Stück 3 neu (").size(), 1u) << m_logs.all_text();
}

// Each worker keeps its connection from piece to piece. The server closes a connection after five
// requests, so four workers need at most seven connections for the sixteen pieces; one connection
// per piece would be sixteen.
TEST_F(Download, WorkersKeepTheirConnectionsFromPieceToPiece)
{
    auto const whole = std::make_shared<ServedFile>(served(m_content));
    std::mutex ports_lock;
    std::set<int> ports;
    m_server.route("/model.gguf", [&, whole](httplib::Request const& request, httplib::Response& response) {
        if (request.get_header_value("Range") != "bytes=0-0") {
            std::lock_guard lock(ports_lock);
            // A client port stands for one connection, so the number of different ports is the
            // number of connections the pieces used. The lock is needed because requests arrive on
            // several server threads.
            ports.insert(request.remote_port);
        }
        m_server.answer(*whole, request, response);
    });
    auto llm = make("/model.gguf", [](LocalLlmConfig& c) { c.timings.piece_workers = 4; });
    ASSERT_TRUE(llm->korvid_local_llm_download().has_value());
    EXPECT_EQ(read_all(model_path()), m_content);
    // All pieces have to come through here, otherwise a small number of ports would prove nothing.
    EXPECT_EQ(piece_ranges("/model.gguf").size(), 16u);
    std::lock_guard lock(ports_lock);
    EXPECT_LE(ports.size(), 7u);
}

TEST_F(Download, ResumesWithTheMissingPiecesOnly)
{
    m_server.serve("/model.gguf", served(m_content));
    fs::create_directories(model_path().parent_path());
    {
        std::ofstream partial(partial_path(), std::ios::binary);
        // The partial file has its full length from the start, with zeros where pieces are
        // missing. Its size therefore says nothing about what arrived, and the record has to name
        // the five finished pieces.
        partial << m_content.substr(0, 5 * kPiece) << std::string(m_content.size() - 5 * kPiece, '\0');
        std::ofstream(record_path()) << "0 1 2 3 4";
    }
    auto llm = make("/model.gguf");
    // Five pieces of 65536 bytes are 327680, counted from the record before any download has
    // begun.
    EXPECT_EQ(llm->korvid_local_llm_status()["downloaded_bytes"], 5.0 * kPiece);
    ASSERT_TRUE(llm->korvid_local_llm_download().has_value());
    EXPECT_EQ(read_all(model_path()), m_content);
    auto const ranges = piece_ranges("/model.gguf");
    // 16 pieces less the 5 in the record. Piece 0 stands for those that must not be asked for
    // again.
    EXPECT_EQ(ranges.size(), 11u);
    EXPECT_FALSE(ranges.contains("bytes=0-65535"));
    // Progress starts from what was already there, not from zero.
    EXPECT_GE(progress().front(), 5.0 * kPiece);
}

TEST_F(Download, FailuresKeepOrDeleteThePartialFile)
{
    auto const stalled = [&] {
        auto file = served(m_content);
        file.stall_after = 1000; // every piece stalls after its first bytes
        return file;
    };
    // One way to fail. error is a regular expression that must match the whole message, so literal
    // parentheses are escaped, and \d+ leaves open which piece gives up first. In the text passed
    // to fmt, a{{64}} turns into a{64}, which matches the digest of 64 letters a.
    struct Case {
        char const* name;
        std::function<void(LocalLlmConfig&)> adjust;
        ServedFile served;
        std::string error;
        bool partial_kept;
    };
    // Only the digest case loses its partial file: all pieces arrived, yet the whole is wrong.
    // When fetching itself fails, the partial file stays for a later attempt.
    Case const cases[] = {
        { "wrong digest", [](LocalLlmConfig& c) { c.model_sha256 = std::string(64, 'a'); }, served(m_content),
            fmt::format("Prüfsumme stimmt nicht, Datei gelöscht \\({}: erwartet SHA-256 a{{64}}, erhalten {}\\)",
                LOCAL_MODEL_FILE_NAME, sha256_hex(m_content)),
            false },
        { "range ignored", [](LocalLlmConfig& c) { c.timings.piece_attempts = 2; }, served(m_content, false),
            "Stück \\d+: Server antwortet 200 OK", true },
        { "stalled", [](LocalLlmConfig& c) { c.timings.piece_attempts = 1; },
            stalled(), "Stück \\d+: Verbindung hängt", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::regex const expected(c.error);
        DownloadTestServer server;
        server.serve("/model.gguf", c.served);
        auto llm = make("/model.gguf", [&](LocalLlmConfig& config) {
            // make() has already filled in the fixture server's address; this points the download
            // at the server of this case.
            config.model_url = server.url("/model.gguf");
            c.adjust(config);
        });
        auto const outcome = llm->korvid_local_llm_download();
        ASSERT_TRUE(outcome.is_error());
        EXPECT_TRUE(std::regex_match(outcome.error().message(), expected)) << outcome.error().message();
        EXPECT_EQ(fs::exists(partial_path()), c.partial_kept);
        EXPECT_FALSE(fs::exists(model_path()));
        EXPECT_FALSE(llm->downloading());
        // The log capture collects over all cases. A count of 1 still works because the three
        // messages differ.
        EXPECT_EQ(m_logs.count("Korvid: Download des lokalen Modells: " + outcome.error().message()), 1);
        // Clears the kept partial file and its record, or the next case would resume from them.
        fs::remove_all(model_path().parent_path());
    }
}

TEST_F(Download, CancelStopsTheWorkersAndKeepsWhatArrived)
{
    auto slow = served(m_content);
    slow.chunk_pause = std::chrono::milliseconds(200);
    m_server.serve("/model.gguf", slow);
    // Pieces of 4 * 65536 = 262144 bytes split the 995385 bytes into four, so two workers still
    // have pieces waiting when the cancel comes.
    auto llm = make("/model.gguf", [](LocalLlmConfig& c) { c.timings.piece_size = 4 * kPiece; c.timings.piece_workers = 2; });
    std::thread canceller([&] {
        // Waits for a progress value above zero, so that the cancel falls in the middle of a
        // transfer and not before it.
        korvid::testing::eventually([&] { return llm->downloading() && !progress().empty() && progress().back() > 0; });
        EXPECT_TRUE(llm->korvid_local_llm_status()["downloading"].get<bool>());
        // The first download blocks the main thread, so this second call comes from another one.
        // It must be refused at once and leave the running download alone.
        EXPECT_EQ(llm->korvid_local_llm_download().error().message(), "Download läuft schon");
        llm->korvid_local_llm_cancel();
    });
    auto const outcome = llm->korvid_local_llm_download();
    // Joined before the first ASSERT: its early return would destroy a thread that is still
    // joinable, which ends the process.
    canceller.join();
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().message(), "abgebrochen");
    EXPECT_TRUE(fs::exists(partial_path()));
    // The file has the model's full size although pieces are missing, so a length check alone
    // could not tell a finished download from a cancelled one.
    EXPECT_EQ(fs::file_size(partial_path()), m_content.size());
    EXPECT_FALSE(fs::exists(model_path()));
    // A cancelled download announces its end once as well, and the refused second call adds no
    // event.
    EXPECT_EQ(m_events->count(::korvid::events::LocalLlmChanged::name), 1u);
}

// A partial file that the delete command removed while pieces were still arriving must never
// become the model.
TEST_F(Download, APartialFileDeletedMidwayNeverBecomesTheModel)
{
    auto slow = served(m_content);
    slow.chunk_pause = std::chrono::milliseconds(30);
    m_server.serve("/model.gguf", slow);
    auto llm = make("/model.gguf");
    std::thread deleter([&] {
        // The record appears once piece results are being written down, so the delete meets a
        // download under way; the pause between chunks leaves it time to do so.
        korvid::testing::eventually([&] { return fs::exists(record_path()); });
        EXPECT_TRUE(llm->korvid_local_llm_delete().has_value());
    });
    auto const outcome = llm->korvid_local_llm_download();
    deleter.join();
    ASSERT_TRUE(outcome.is_error());
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_FALSE(llm->local_model_downloaded());

    // A piece record written after the delete does not vouch for the new, empty partial file.
    m_server.serve("/model.gguf", served(m_content));
    ASSERT_TRUE(llm->korvid_local_llm_download().has_value());
    EXPECT_EQ(read_all(model_path()), m_content);
}

// Without a built-in digest the file must match the SHA-256 the hub itself names (its linked
// ETag on the redirect); a file whose digest cannot be learned is not fetched at all.
TEST_F(Download, WithoutABuiltInDigestTheHubsOwnDigestDecides)
{
    // The same seed gives the same leading bytes, so this differs from m_content in the last byte
    // at most and has the same length. The size cannot tell the two apart, only the digest can.
    auto const other = random_bytes(m_content.size() - 1) + "!";
    struct Case {
        char const* name;
        std::optional<std::string> hub_digest; // the hub's linked ETag
        std::optional<std::string> storage_digest; // what the storage behind the redirect claims
        std::string url_path;
        std::string error; // a regular expression; empty: installed
        bool pieces_fetched;
    };
    auto const file = std::string(LOCAL_MODEL_FILE_NAME);
    Case const cases[] = {
        { "the hub's digest matches", sha256_hex(m_content), std::nullopt, "/hub/model.gguf", "", true },
        { "the hub's digest is another file's", sha256_hex(other), std::nullopt, "/hub/model.gguf",
            fmt::format("Prüfsumme stimmt nicht, Datei gelöscht \\({}: erwartet SHA-256 {}, erhalten {}\\)", file,
                sha256_hex(other), sha256_hex(m_content)),
            true },
        { "no digest from the hub, one from the storage", std::nullopt, sha256_hex(m_content), "/hub/model.gguf",
            file + " ungeprüft, nicht installiert: der Hub nennt keine SHA-256-Prüfsumme \\(.*/hub/model.gguf\\)", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadTestServer server;
        auto storage = served(m_content);
        // The storage names the correct digest in the same header the hub would use. It still must
        // not count, because it comes from behind the redirect and not from the hub.
        if (c.storage_digest)
            storage.headers.push_back({ "X-Linked-Etag", "\"" + *c.storage_digest + "\"" });
        server.serve("/files/model.gguf", storage);
        server.route("/hub/model.gguf", [&](httplib::Request const&, httplib::Response& response) {
            // The digest is put on the redirect answer itself, so a client that follows redirects
            // without looking at them would miss it.
            if (c.hub_digest)
                response.set_header("X-Linked-Etag", "\"" + *c.hub_digest + "\"");
            response.set_redirect(server.url("/files/model.gguf"), 302);
        });
        auto llm = make(c.url_path, [&](LocalLlmConfig& config) {
            config.model_url = server.url(c.url_path);
            // An empty digest in the configuration is what makes the download ask the hub for one.
            config.model_sha256.clear();
        });
        auto const outcome = llm->korvid_local_llm_download();
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            EXPECT_EQ(read_all(model_path()), m_content);
        } else {
            ASSERT_TRUE(outcome.is_error());
            EXPECT_TRUE(std::regex_match(outcome.error().message(), std::regex(c.error))) << outcome.error().message();
            EXPECT_FALSE(fs::exists(model_path()));
            EXPECT_FALSE(fs::exists(partial_path())) << "nothing unverified stays";
        }
        bool fetched = false;
        for (auto const& request : server.requests("/files/model.gguf"))
            fetched |= request.range != "bytes=0-0" && !request.range.empty();
        EXPECT_EQ(fetched, c.pieces_fetched);
        fs::remove_all(model_path().parent_path());
    }

    // The digest is trusted only from the hub over HTTPS, or from one on this machine.
    auto llm = make("/model.gguf", [](LocalLlmConfig& config) {
        config.model_url = "http://hub.example/model.gguf";
        config.model_sha256.clear();
    });
    EXPECT_EQ(llm->korvid_local_llm_download().error().message(),
        "Prüfsumme von " + file + " nicht zu erfahren, nichts heruntergeladen: http://hub.example/model.gguf is plain "
        "http: the hub is reached over HTTPS, plain http only on a loopback address");

    // Offline the reason is that the hub is out of reach: a name that does not resolve, a
    // connection that is refused.
    std::string closed;
    {
        // This server exists just long enough to hand out an address; after the block nothing
        // listens on its port.
        DownloadTestServer gone;
        closed = gone.url("/model.gguf");
    }
    // The .invalid domain is reserved and does not resolve, so the first address fails at the name
    // lookup and the second at the connection.
    for (auto const& url : { std::string("https://hub.invalid/model.gguf"), closed }) {
        auto offline = make("/model.gguf", [&](LocalLlmConfig& config) {
            config.model_url = url;
            config.model_sha256.clear();
        });
        auto const failed = offline->korvid_local_llm_download();
        ASSERT_TRUE(failed.is_error()) << url;
        // rfind with position 0 tests for a prefix. The rest of the message depends on the cause
        // and is left open.
        EXPECT_EQ(failed.error().message().rfind("Modell-Hub nicht erreichbar, nichts heruntergeladen: ", 0), 0u)
            << failed.error().message();
        // A hub that cannot be reached must not be reported as one that names no digest.
        EXPECT_EQ(failed.error().message().find("ungeprüft"), std::string::npos);
        EXPECT_FALSE(fs::exists(partial_path()));
    }
}

TEST(PieceRecord, ReadsTheCompletePiecesOfAPartialDownload)
{
    korvid::testing::TempDir dir;
    auto const model = dir.path() / LOCAL_MODEL_FILE_NAME;
    auto const partial = dir.path() / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf.part";
    auto const record = dir.path() / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf.part.done";
    auto const done = [&] {
        std::vector<std::size_t> indices;
        // 2497281120 bytes in pieces of 16777216 are 148 whole ones and a shorter last one, hence
        // 149 flags with indices 0 to 148.
        auto const flags = load_done_pieces(model, LOCAL_MODEL_SIZE, 16'777'216);
        EXPECT_EQ(flags.size(), 149u);
        for (std::size_t i = 0; i < flags.size(); ++i)
            if (flags[i])
                indices.push_back(i);
        return indices;
    };
    // Changes the length without writing content, so the test can use the real model's size
    // cheaply where the file system supports sparse files.
    auto const sized = [&](std::uint64_t size) { fs::resize_file(partial, size); };
    std::ofstream(partial).close();

    // 40000000 / 16777216 is about 2.4, so pieces 0 and 1 are whole and the started third one does
    // not count.
    sized(40'000'000); // no record: the whole pieces below the length
    EXPECT_EQ(done(), (std::vector<std::size_t> { 0, 1 }));
    sized(LOCAL_MODEL_SIZE); // full length without a record: nothing
    EXPECT_TRUE(done().empty());
    // The repeated 3 counts once and +7 reads as 7, while 150 lies beyond the last index 148, and
    // x and -1 are skipped. The bytes C2 A0 are a no-break space, which separates like any other,
    // so 12 counts. The literal is split there because the digits after \xA0 would otherwise be
    // read as part of the escape.
    std::ofstream(record) << "3 3  +7\n150 x -1\xC2\xA0" "12";
    EXPECT_EQ(done(), (std::vector<std::size_t> { 3, 7, 12 }));
    std::ofstream(record, std::ios::trunc).close();
    EXPECT_TRUE(done().empty());
    // The opposite direction: the indices of the set flags, separated by single spaces, in the
    // form the reader takes.
    EXPECT_EQ(piece_record_text({ 1, 1, 1, 0, 0, 1 }), "0 1 2 5");
}

TEST(Status, AFreshInstallationAndAnInterruptedDownload)
{
    korvid::testing::TempDir data;
    LocalLlmConfig config;
    config.data_folder = data.path();
    LocalLlm llm(config);
    // Comparing the text fixes the order of the keys and the floating point form of the sizes. The
    // llm folder does not exist yet, which counts as nothing downloaded and not as an error.
    EXPECT_EQ(llm.korvid_local_llm_status().dump(),
        "{\"model_name\":\"Qwen3 4B Instruct\",\"size_bytes\":2497281120.0,\"downloaded\":false,\"downloading\":false,"
        "\"downloaded_bytes\":0.0,\"running\":false,\"gpu\":null}");

    auto const dir = data.path() / "llm";
    fs::create_directories(dir);
    std::ofstream(dir / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf.part").close();
    fs::resize_file(dir / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf.part", LOCAL_MODEL_SIZE);
    std::ofstream(dir / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf.part.done") << "0 1 2 3 4 5 6 7 8 9";
    // Ten recorded pieces of 16777216 bytes, although the file already has its full length. The
    // same object gave 0.0 before, so the status looks at the folder on each call.
    EXPECT_EQ(llm.korvid_local_llm_status()["downloaded_bytes"], 167772160.0);

    // Without a data folder the status still answers, with zero bytes, and only the download is
    // refused.
    LocalLlmConfig no_folder;
    LocalLlm without(no_folder);
    EXPECT_EQ(without.korvid_local_llm_status()["downloaded_bytes"], 0.0);
    EXPECT_EQ(without.korvid_local_llm_download().error().message(), "kein Datenordner");
}

}

TEST(ModelAddress, TheHubEndpointComesFromTheEnvironment)
{
    struct Case {
        char const* endpoint; // nullptr: unset
        std::string url;
    };
    // An empty variable counts like an unset one. In the last case both trailing slashes have to
    // go before the path is added.
    Case const cases[] = {
        { nullptr, std::string("https://huggingface.co") + LOCAL_MODEL_HUB_PATH },
        { "", std::string("https://huggingface.co") + LOCAL_MODEL_HUB_PATH },
        { "http://127.0.0.1:9/mirror//", std::string("http://127.0.0.1:9/mirror") + LOCAL_MODEL_HUB_PATH },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.endpoint ? c.endpoint : "unset");
        if (c.endpoint)
            ::setenv("HF_ENDPOINT", c.endpoint, 1);
        else
            ::unsetenv("HF_ENDPOINT");
        // The address is worked out on each call, so a changed variable takes effect without a
        // restart of the process.
        EXPECT_EQ(local_model_url_from_environment(), c.url);
        EXPECT_EQ(LocalLlm(LocalLlmConfig {}).config().model_url, c.url) << "an empty address is the hub's";
    }
    ::unsetenv("HF_ENDPOINT");
}
