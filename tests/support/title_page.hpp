#pragma once

// Browsers as text targets of the Wayland tests: a page whose field has the focus and shows its
// text in the page's title, which the compositor tells, and a Firefox profile that opens it at
// once. `Session` gives shared_file.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace korvid::testing {

// The page; line breaks show as \n in the title.
inline constexpr char kTitlePage[] = "<!DOCTYPE html><meta charset=utf-8><title>bereit</title><textarea autofocus "
                              "oninput='document.title=this.value.replace(/\\n/g,\"\\\\n\")'></textarea>";
inline constexpr char kFirefoxTitleSuffix[] = " \u2014 Mozilla Firefox";

template<typename Session>
std::filesystem::path write_title_page(Session const& session)
{
    auto const page = session.shared_file("field.html");
    write_file(page, kTitlePage);
    std::filesystem::permissions(page, std::filesystem::perms::all);
    return page;
}

// A profile for Firefox that opens the page at once: no first-run pages, no questions. Started
// with --marionette, Firefox listens for its remote protocol on a free port and writes the port
// into the profile's MarionetteActivePort.
template<typename Session>
std::filesystem::path firefox_profile_folder(Session const& session)
{
    auto const folder = session.shared_file("firefox-profile");
    std::filesystem::create_directories(folder);
    write_file(folder / "user.js",
        "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
        "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
        "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
        "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
        "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
        "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
        "user_pref(\"app.update.auto\", false);\n"
        "user_pref(\"marionette.port\", 0);\n");
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(folder / "user.js", std::filesystem::perms::all);
    return folder;
}

// The field's text from the page's title.
inline std::string title_text(std::string title)
{
    for (std::size_t at; (at = title.find("\\n")) != std::string::npos;)
        title.replace(at, 2, "\n");
    return title;
}

}
