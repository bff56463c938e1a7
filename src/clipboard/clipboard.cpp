/*
 * Builds the clipboard entries that mark content as private, and writes plain text through the
 * app's clipboard handle, turning a missing handle or a failed write into an error with one common
 * prefix.
 */
#include "clipboard/clipboard.hpp"

namespace korvid::clipboard {

namespace {

platform::clipboard::ClipboardFormat marker(char const* name, std::uint32_t value)
{
    // Shifting puts the low byte first whatever the host's byte order: 1 becomes 01 00 00 00.
    std::vector<std::uint8_t> bytes { static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24) };
    return { name, {}, 8, std::move(bytes) };
}

}

std::vector<platform::clipboard::ClipboardFormat> privacy_formats()
{
    std::string const secret = "secret";
    return {
        marker("ExcludeClipboardContentFromMonitorProcessing", 1),
        marker("CanIncludeInClipboardHistory", 0),
        marker("CanUploadToCloudClipboard", 0),
        { "x-kde-passwordManagerHint", {}, 8, { secret.begin(), secret.end() } },
    };
}

Result<void> write_text_via_plugin(TextOutput const& app, std::string text)
{
    if (!app.clipboard)
        return Error("Failed to write to clipboard: the clipboard is not available");
    auto written = app.clipboard->write_text(std::move(text));
    if (!written)
        return Error::format("Failed to write to clipboard: {}", written.error().message());
    return {};
}

}
