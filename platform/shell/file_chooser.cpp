/*
 * Checks a page's file chooser options and shows GTK's native open dialog for them.
 * parse_file_choice turns untrusted JSON into a bounded FileChoice or an error, and choose_file
 * builds the dialog from it and returns at once. The answer comes later through the "response"
 * signal, where on_response releases the dialog and calls the callback with a path or none. A
 * heap-allocated Pending carries the state between the two.
 */
#include "utils/json.hpp"

#include "shell/file_chooser.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>

namespace korvid::shell {

namespace {

constexpr std::size_t kMaxFilters = 16;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxTextLength = 200;

// Refusing everything but letters and digits keeps glob characters such as * and [ out of the
// patterns built later. It also refuses dots, so "tar.gz" fails.
bool is_plain_extension(std::string const& text)
{
    return !text.empty() && text.size() <= 16
        && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

Result<std::string> short_text(Json const& value, char const* what)
{
    if (!value.is_string())
        return Error::format("The file chooser's {} must be a text", what);
    auto text = value.get<std::string>();
    // The limit counts bytes, so text with accented letters reaches it sooner.
    if (text.size() > kMaxTextLength)
        return Error::format("The file chooser's {} is too long", what);
    return text;
}

// GTK 3's patterns match case-sensitively: "*.[wW][aA][vV]" finds "take.WAV" too.
std::string case_blind_pattern(std::string const& extension)
{
    std::string pattern = "*.";
    // A digit has no case and is copied as it is: "mp3" becomes "*.[mM][pP]3".
    for (unsigned char c : extension) {
        if (std::isalpha(c))
            pattern += fmt::format("[{}{}]", char(std::tolower(c)), char(std::toupper(c)));
        else
            pattern += char(c);
    }
    return pattern;
}

// Holds our reference to the dialog while it is shown; on_response takes ownership and frees it.
struct Pending {
    GtkFileChooserNative* chooser;
    std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A choice without a local file name gives null, and the callback then gets none, just as
        // after a cancel.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    // Comes before `pending` is freed, so a further response cannot reach the handler with a
    // dangling pointer.
    g_signal_handlers_disconnect_by_data(dialog, data);
    g_object_unref(pending->chooser);
    // Runs last, when the dialog has been released, so the callback is free to open another one.
    pending->done(std::move(chosen));
}

}

Result<FileChoice> parse_file_choice(Json const& options)
{
    FileChoice choice;
    // No options at all is valid and gives a chooser without title or filters.
    if (options.is_null())
        return choice;
    if (!options.is_object())
        return Error("The file chooser's options must be an object");
    if (options.contains("title"))
        choice.title = TRY(short_text(options["title"], "title"));
    if (!options.contains("filters"))
        return choice;
    auto const& filters = options["filters"];
    if (!filters.is_array() || filters.size() > kMaxFilters)
        return Error("The file chooser's filters must be a short list");
    for (auto const& entry : filters) {
        // The order matters: the extensions are looked up only once the entry is known to be an
        // object that has them.
        if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()
            || entry["extensions"].size() > kMaxExtensions)
            return Error("A file chooser filter needs a list of extensions");
        FileFilter filter;
        if (entry.contains("name"))
            filter.name = TRY(short_text(entry["name"], "filter name"));
        for (auto const& extension : entry["extensions"]) {
            if (!extension.is_string() || !is_plain_extension(extension.get<std::string>()))
                return Error("A file extension may hold only letters and digits");
            filter.extensions.push_back(extension.get<std::string>());
        }
        choice.filters.push_back(std::move(filter));
    }
    return choice;
}

void choose_file(GtkWindow* parent, FileChoice const& choice, std::function<void(std::optional<std::string>)> done)
{
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        choice.title.empty() ? nullptr : choice.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // GTK would open on "Recent", which is empty for files no other program opened.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    for (auto const& wanted : choice.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string label = wanted.name;
        for (auto const& extension : wanted.extensions)
            gtk_file_filter_add_pattern(filter, case_blind_pattern(extension).c_str());
        // An unnamed filter is labelled by its first extension, so "wav" and "mp3" show as
        // "*.wav".
        if (label.empty())
            label = "*." + (wanted.extensions.empty() ? std::string("*") : wanted.extensions.front());
        gtk_file_filter_set_name(filter, label.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* pending = new Pending { chooser, std::move(done) };
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
    // Does not wait for the user; `pending` must stay untouched after this, as the response
    // handler frees it.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}
