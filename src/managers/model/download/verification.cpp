/*
 * Hashes a downloaded file in blocks through OpenSSL and compares the result, as text, with the
 * digest its source named. `verify_with_events` puts a start and an end event around
 * `verify_download`, which in turn gets its hash from `file_digest`. A mismatch and a file that
 * cannot be hashed end the same way: the file is deleted and the caller gets an error that asks
 * for a retry.
 */
#include "managers/model/download/verification.hpp"

#include "platform/system/system.hpp"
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

// `unique_ptr` calls its deleter only for a non-null pointer, so neither deleter tests for null.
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

bool is_lower_hex(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The name the user knows the file by: a partial file's name without its suffix.
std::string file_label(fs::path const& path)
{
    auto name = path.filename().string();
    if (name.ends_with(".partial"))
        name.resize(name.size() - std::string_view(".partial").size());
    return name;
}

}

std::string_view digest_name(DigestKind kind)
{
    return kind == DigestKind::Sha1 ? "SHA-1" : "SHA-256";
}

bool is_sha256_hex(std::string_view text)
{
    return is_lower_hex(text, 64);
}

Result<std::string> sha256_file(fs::path const& path)
{
    return file_digest(path, DigestKind::Sha256);
}

Result<std::string> file_digest(fs::path const& path, DigestKind kind)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return platform::system::last_error();
    // The blocks below are large already, so stdio's own buffer would only add a copy. This call
    // has to come before the first read.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    // Initialisation can also fail when the installed OpenSSL setup does not offer the algorithm.
    if (!context || EVP_DigestInit_ex(context.get(), kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        return Error::format("{} is not available", digest_name(kind));

    std::vector<unsigned char> buffer(kHashBufferBytes, 0);
    for (;;) {
        auto const read = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (read > 0)
            EVP_DigestUpdate(context.get(), buffer.data(), read);
        // A short block means end of file or a read error, and only `ferror` tells them apart.
        // Without that test the digest of half a file would pass for the whole.
        if (read < buffer.size()) {
            if (std::ferror(file.get()))
                return platform::system::last_error();
            break;
        }
    }
    // Large enough for either algorithm; `length` becomes 20 for SHA-1 or 32 for SHA-256, which
    // gives 40 or 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xa7 becomes "a7".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xf]);
    }
    return text;
}

Result<void> verify_download(fs::path const& path, std::optional<FileDigest> digest, std::string const& model_id)
{
    if (!digest)
        return {};
    auto const name = digest->kind == DigestKind::Sha1 ? "SHA1" : "SHA256";
    auto computed = file_digest(path, digest->kind);
    if (computed.is_error()) {
        remove_quietly(path);
        return Error::format("Failed to verify download for model {}: {}. Please retry.", model_id,
            computed.error().message());
    }
    // An exact text comparison, so the expected digest has to be lowercase like the computed one.
    if (computed.value() != digest->hex) {
        log::warn(kDownloadLogTarget, "{} mismatch for model {}: expected {}, got {}", name, model_id, digest->hex,
            computed.value());
        remove_quietly(path);
        return Error::format(
            "Download verification failed for model {}: file is corrupt. Please retry. ({}: expected {} {}, got {})",
            model_id, file_label(path), digest_name(digest->kind), digest->hex, computed.value());
    }
    log::info(kDownloadLogTarget, "{} verified for model {}", name, model_id);
    return {};
}

Result<void> verify_with_events(std::optional<FileDigest> const& digest, std::string const& model_id,
    fs::path const& path, DownloadEventSink const& sink)
{
    // A file counts as downloaded only after a check; without a digest only its size was checked.
    if (!digest) {
        log::warn(kDownloadLogTarget, "SHA256 digest of model {} is unknown; only its size was checked", model_id);
        return {};
    }
    sink(DownloadPhase::VerificationStarted, DownloadProgress {});
    // A failure returns here, so listeners see a start without a completion and the caller gets
    // the error.
    TRY(verify_download(path, digest, model_id));
    sink(DownloadPhase::VerificationCompleted, DownloadProgress {});
    return {};
}

}
