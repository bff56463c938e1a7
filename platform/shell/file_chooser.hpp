#pragma once

// The desktop's file chooser for a page: "open one file", with named filters by extension.
// The page's options come in as JSON and are checked before GTK sees them.

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace korvid::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // letters and digits only, without the dot
};

struct FileChoice {
    std::string title;
    std::vector<FileFilter> filters;
};

// { "title": string, "filters": [{ "name": string, "extensions": [string] }] }; both optional.
Result<FileChoice> parse_file_choice(Json const& options);

// Shows the chooser modal to `parent` and calls `done` once on the main thread with the chosen
// file's path, or none when the user cancelled.
void choose_file(GtkWindow* parent, FileChoice const&, std::function<void(std::optional<std::string>)> done);

}
