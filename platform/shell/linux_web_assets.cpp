// The asset scheme: the built pages and the recordings folder, served to our own pages only.

#include "shell/linux_web_windows_parts.hpp"
#include "shell/recording_files.hpp"
#include "utils/logging.hpp"

#include <libsoup/soup.h>

#include <algorithm>

namespace korvid::shell {

namespace fs = std::filesystem;

namespace {

// Answers WebKit's requests for the application's own scheme from files on disk. context_for keeps
// one web context per data folder and registers serve_asset on it; from there a request goes to
// serve_recording when its path lies under the recordings path, and through resolve_asset to the
// built pages otherwise. Both ways end in a single response or a single error, so a request is
// finished exactly once. The window code and the script bridge use asset_url and
// uri_has_our_scheme to make and to recognise such addresses.
constexpr char kAssetHost[] = "localhost";

std::string mime_type_for(fs::path const& file)
{
    static std::map<std::string, std::string> const types {
        { ".html", "text/html" }, { ".htm", "text/html" }, { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".json", "application/json" }, { ".svg", "image/svg+xml" }, { ".png", "image/png" },
        { ".jpg", "image/jpeg" }, { ".jpeg", "image/jpeg" }, { ".gif", "image/gif" }, { ".webp", "image/webp" },
        { ".ico", "image/x-icon" }, { ".woff", "font/woff" }, { ".woff2", "font/woff2" }, { ".ttf", "font/ttf" },
        { ".wasm", "application/wasm" }, { ".mp3", "audio/mpeg" }, { ".wav", "audio/wav" }, { ".txt", "text/plain" },
    };
    // extension() keeps the dot and takes the last suffix alone, so "app.min.js" looks up ".js".
    // The match is case-sensitive, and a suffix that is not in the table is sent as plain bytes.
    auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

bool is_inside(fs::path const& root, fs::path const& candidate)
{
    // Compares whole path components, not text: for the root "/srv/app", "/srv/app2/x" gives
    // "../app2/x" and is refused although the strings share a prefix. The root itself gives "."
    // and counts as inside; an empty result means the two paths cannot be related.
    auto const relative = candidate.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The file a request path names inside the asset folder, or none when it would leave it.
std::optional<fs::path> resolve_asset(fs::path const& root, std::string_view request_path)
{
    std::error_code error;
    auto const canonical_root = fs::weakly_canonical(root, error);
    if (error)
        return std::nullopt;
    std::string relative(request_path);
    // A leading slash has to go, since joining an absolute path with operator/ would replace the
    // root instead of extending it.
    while (!relative.empty() && relative.front() == '/')
        relative.erase(relative.begin());
    // Symbolic links and ".." are resolved before the check, so is_inside judges where the path
    // really leads. The weak form accepts a tail that does not exist; the regular-file test below
    // catches that case.
    auto candidate = fs::weakly_canonical(canonical_root / relative, error);
    if (error || !is_inside(canonical_root, candidate))
        return std::nullopt;
    // A folder, including the root for an empty path, stands for its index page.
    if (fs::is_directory(candidate, error))
        candidate /= "index.html";
    if (!fs::is_regular_file(candidate, error))
        return std::nullopt;
    return candidate;
}

}

bool uri_has_our_scheme(char const* uri)
{
    if (!uri)
        return false;
    std::string_view const text(uri);
    // The "://" is part of the comparison, so a longer scheme that begins with the same letters
    // does not match.
    std::string const prefix = std::string(kAssetScheme) + "://";
    return text.substr(0, prefix.size()) == prefix;
}

std::string asset_url(std::string_view page)
{
    std::string path(page);
    // "/index.html" and "index.html" thus give the same address, with one slash after the host. An
    // empty page gives the root, which resolve_asset turns into index.html.
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    return fmt::format("{}://{}/{}", kAssetScheme, kAssetHost, path);
}

namespace {

void finish_not_found(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A file of the recordings folder, for a page of ours only.
void serve_recording(WebKitURISchemeRequest* request, WebWindows::Impl const& impl)
{
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The address of the view's page decides, so a request without a view, or from a view that
    // shows another origin, gets the same answer as a missing file.
    if (!view || !uri_has_our_scheme(webkit_web_view_get_uri(view))) {
        finish_not_found(request);
        return;
    }
    auto const root = impl.config.recordings_root ? impl.config.recordings_root() : std::nullopt;
    std::string_view const path = webkit_uri_scheme_request_get_path(request);
    // An escape that decodes to a NUL byte makes the whole path invalid.
    gchar* decoded = g_uri_unescape_string(std::string(path.substr(std::string_view(kRecordingsPath).size())).c_str(), nullptr);
    auto const file = root && decoded ? resolve_recording(*root, decoded) : std::nullopt;
    g_free(decoded);
    std::error_code size_error;
    // The file can vanish after it was resolved; the error code turns that into a refusal instead
    // of an exception.
    auto const size = file ? fs::file_size(*file, size_error) : 0;
    if (!file || size_error) {
        log::warn(kShellLogTarget, "Refused to serve {}: not a recording", webkit_uri_scheme_request_get_uri(request));
        finish_not_found(request);
        return;
    }
    GFile* handle = g_file_new_for_path(file->c_str());
    GError* error = nullptr;
    GFileInputStream* input = g_file_read(handle, nullptr, &error);
    g_object_unref(handle);
    if (!input) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto const mime_type = recording_mime_type(*file).value_or("application/octet-stream");
    // The open file is streamed with its size stated in advance, so a long recording is not loaded
    // into memory as an asset is.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(input), gint64(size));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    // Keeps recordings out of WebKit's cache.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    // The response takes over the headers, which is why they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(input);
}

bool asks_for_recordings(WebKitURISchemeRequest* request)
{
    std::string_view const path = webkit_uri_scheme_request_get_path(request);
    // The slash must follow directly, so a name that merely begins with the recordings path is
    // still looked up as an asset.
    return path.starts_with(kRecordingsPath) && path.substr(std::string_view(kRecordingsPath).size()).starts_with('/');
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    if (asks_for_recordings(request)) {
        serve_recording(request, *static_cast<WebWindows::Impl*>(data));
        return;
    }
    auto const& root = static_cast<WebWindows::Impl*>(data)->config.asset_root;
    auto const asset = resolve_asset(root, webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s",
            webkit_uri_scheme_request_get_path(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(asset->c_str(), &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream now owns the contents and calls g_free on them when it goes; freeing them here as
    // well would release them twice.
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, gssize(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(length));
    auto const mime_type = mime_type_for(*asset);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    // Headers replace the content type set above, so they carry it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}

WebKitWebContext* WebWindows::Impl::context_for(std::optional<fs::path> const& data_dir)
{
    // The empty key stands for the context without a data folder, which all windows without one
    // share.
    auto const key = data_dir ? data_dir->string() : std::string();
    if (auto found = contexts.find(key); found != contexts.end())
        return found->second;
    WebKitWebContext* context = nullptr;
    if (data_dir) {
        auto const cache = (*data_dir / "cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir->c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        // The context holds its own reference to the data manager.
        g_object_unref(data);
    } else {
        context = webkit_web_context_new();
    }
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Schemes are registered per context, so each new one needs this. The Impl is passed as plain
    // data and must outlive the context's requests.
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    // Without this WebKit would treat our pages as an insecure origin, for example in its
    // mixed-content checks.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    contexts.emplace(key, context);
    return context;
}

}
