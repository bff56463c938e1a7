#include "managers/model/download/verification.hpp"

#include "utils/logging.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace korvid::managers::model::download {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

}

bool is_sha256_hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

Result<std::string> sha256_file(fs::path const& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Error(std::strerror(errno));
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return Error("SHA-256 is not available");

    std::vector<unsigned char> buffer(kHashBufferBytes, 0);
    for (;;) {
        auto const read = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (read > 0)
            EVP_DigestUpdate(context.get(), buffer.data(), read);
        if (read < buffer.size()) {
            if (std::ferror(file.get()))
                return Error(std::strerror(errno));
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xf]);
    }
    return text;
}

Result<void> verify_download(fs::path const& path, std::optional<std::string> sha256, std::string const& model_id)
{
    if (!sha256)
        return {};
    auto computed = sha256_file(path);
    if (computed.is_error()) {
        remove_quietly(path);
        return Error::format("Failed to verify download for model {}: {}. Please retry.", model_id,
            computed.error().message());
    }
    if (computed.value() != *sha256) {
        log::warn(kDownloadLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *sha256,
            computed.value());
        remove_quietly(path);
        return Error::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id);
    }
    log::info(kDownloadLogTarget, "SHA256 verified for model {}", model_id);
    return {};
}

Result<void> verify_with_events(std::optional<std::string> const& sha256, std::string const& model_id,
    fs::path const& path, DownloadEventSink const& sink)
{
    // A file counts as downloaded only after a check; without a digest only its size was checked.
    if (!sha256) {
        log::warn(kDownloadLogTarget, "SHA256 digest of model {} is unknown; only its size was checked", model_id);
        return {};
    }
    sink(DownloadPhase::VerificationStarted, DownloadProgress {});
    TRY(verify_download(path, sha256, model_id));
    sink(DownloadPhase::VerificationCompleted, DownloadProgress {});
    return {};
}

}
