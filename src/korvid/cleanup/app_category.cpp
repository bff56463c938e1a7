/*
 * Sorts the program being dictated into under a category, by its file name and window title, and
 * keeps one remembered target app for the whole process. A lookup tries the given rules first,
 * then the built-in program names, then words in the title, and the first hit ends it. The
 * remembered app is written, read and cleared under one lock. While it is set, it is what a prompt
 * gets, even if another window has come to the front since; once it is forgotten, the foreground
 * app is asked for again.
 */
#include "korvid/cleanup/app_category.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/cleanup/log_target.hpp"
#include "utils/debug_text.hpp"
#include "utils/guarded.hpp"
#include "utils/logging.hpp"

#include <optional>
#include <utility>

namespace korvid::cleanup {

namespace at = audio_toolkit::text;

namespace {

// The names must be written in lower case, because they are compared with lower-cased text. They
// are views of string literals, which live as long as the program.
struct NameGroup {
    AppCategory category;
    std::vector<std::string_view> names;
};

// The programs' Windows file names, and the names the same programs carry on Linux (the
// executable's base name and the window class, lower-cased), since ".exe" names never match
// there.
std::vector<NameGroup> const& builtin_programs()
{
    // Entries are compared with the whole file name, so short ones such as "st" or "code" do not
    // match inside longer names.
    static std::vector<NameGroup> const groups = {
        { AppCategory::Terminal,
            { "wt.exe", "cmd.exe", "pwsh.exe", "warp.exe", "putty.exe", "kitty.exe", "tabby.exe", "mintty.exe",
                "conhost.exe", "alacritty.exe", "powershell.exe", "wezterm-gui.exe", "windowsterminal.exe",
                // Linux
                "pwsh", "warp", "warp-terminal", "putty", "kitty", "tabby", "alacritty", "wezterm", "wezterm-gui",
                "org.wezfurlong.wezterm", "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "konsole",
                "org.kde.konsole", "xterm", "uxterm", "urxvt", "rxvt", "xfce4-terminal", "tilix", "terminator",
                "foot", "st", "st-256color", "lxterminal", "mate-terminal", "qterminal", "sakura", "kgx",
                "org.gnome.console", "ptyxis", "ghostty", "com.mitchellh.ghostty" } },
        { AppCategory::Code,
            { "zed.exe", "code.exe", "cursor.exe", "devenv.exe", "idea64.exe", "rider64.exe", "clion64.exe",
                "windsurf.exe", "goland64.exe", "studio64.exe", "pycharm64.exe", "notepad++.exe", "webstorm64.exe",
                "rustrover64.exe", "sublime_text.exe", "code - insiders.exe", "robloxstudiobeta.exe",
                // Linux
                "zed", "zeditor", "dev.zed.zed", "code", "code-oss", "code-insiders", "vscodium", "codium", "cursor",
                "idea", "idea.sh", "jetbrains-idea", "jetbrains-idea-ce", "rider", "jetbrains-rider", "clion",
                "jetbrains-clion", "windsurf", "goland", "jetbrains-goland", "studio", "studio.sh",
                "jetbrains-studio", "pycharm", "pycharm.sh", "jetbrains-pycharm", "jetbrains-pycharm-ce",
                "webstorm", "jetbrains-webstorm", "rustrover", "jetbrains-rustrover", "sublime_text", "sublime-text",
                "subl" } },
        { AppCategory::Ai, { "claude.exe", "chatgpt.exe", "perplexity.exe", "claude", "chatgpt", "perplexity" } },
        { AppCategory::Email,
            { "olk.exe", "outlook.exe", "hxoutlook.exe", "thunderbird.exe", "thunderbird", "thunderbird-bin",
                "org.mozilla.thunderbird" } },
        { AppCategory::Work,
            { "zoom.exe", "slack.exe", "teams.exe", "notion.exe", "linear.exe", "ms-teams.exe", "zoom", "zoom.real",
                "slack", "teams", "teams-for-linux", "notion", "notion-app", "linear" } },
        { AppCategory::Personal,
            { "signal.exe", "discord.exe", "threema.exe", "whatsapp.exe", "telegram.exe", "whatsapp.root.exe",
                "signal", "signal-desktop", "discord", "threema", "whatsapp", "whatsapp-for-linux", "telegram",
                "telegram-desktop", "telegramdesktop", "org.telegram.desktop" } },
        { AppCategory::Document,
            { "typora.exe", "winword.exe", "soffice.bin", "swriter.exe", "onenote.exe", "notepad.exe", "wordpad.exe",
                "obsidian.exe", "typora", "soffice", "libreoffice", "libreoffice-writer", "swriter", "obsidian",
                "md.obsidian" } },
    };
    return groups;
}

std::vector<NameGroup> const& title_words()
{
    // These words are found anywhere in the title, and the groups are tried from top to bottom:
    // "Inbox - Slack" gives Email, because "inbox" is met before the Work group is reached.
    // Terminal and Code have no words here, so only a rule or a program name can yield them.
    static std::vector<NameGroup> const groups = {
        { AppCategory::Ai, { "chatgpt", "claude", "gemini", "perplexity", "copilot", "mistral", "deepseek" } },
        { AppCategory::Email,
            { "gmail", "outlook", "posteingang", "inbox", "proton mail", "web.de", "gmx", "t-online", "e-mail" } },
        { AppCategory::Work,
            { "slack", "teams", "jira", "confluence", "notion", "linear", "asana", "trello", "github" } },
        { AppCategory::Personal, { "whatsapp", "telegram", "discord", "messenger", "instagram", "signal" } },
        { AppCategory::Document, { "google docs", "- word", "google präsentationen", "obsidian", "onenote" } },
    };
    return groups;
}

utils::Guarded<std::optional<TargetApp>>& remembered()
{
    // Created on first use and shared by all threads, which reach the value through the lock.
    static utils::Guarded<std::optional<TargetApp>> slot;
    return slot;
}

}

void remember_target_app(TargetApp const& context)
{
    log::debug(LOG_TARGET, "Korvid: Ziel-App {} / {}", utils::debug_quoted(context.file_name),
        utils::debug_quoted(context.title));
    // A newer target replaces the older one; there is no stack of them.
    remembered().with_locked([&](auto& slot) { slot = context; });
}

TargetApp app_context_for_prompt(ForegroundApp const& foreground)
{
    // The copy is taken under the lock and `foreground` is called after it, so a slow window query
    // does not hold up other threads.
    auto copy = remembered().with_locked([](auto const& slot) { return slot; });
    if (copy)
        return *copy;
    // With nothing remembered and no callback, both texts are empty.
    return foreground ? foreground() : TargetApp {};
}

void forget_target_app()
{
    remembered().with_locked([](auto& slot) { slot.reset(); });
}

AppCategory match_app_rule_category(TargetApp const& context, std::vector<AppRule> const& rules)
{
    auto const file = at::to_lower(context.file_name);
    auto const title = at::to_lower(context.title);
    // Rules go in list order and the first match wins, so a broad pattern placed early hides later
    // ones. A pattern matches as the complete file name or as any part of the title: " Slack.EXE "
    // becomes "slack.exe" and matches that program.
    for (auto const& rule : rules) {
        auto const pattern = at::to_lower(at::trim_white_space(rule.pattern));
        // An empty pattern would be found in every title and so decide for every program.
        if (pattern.empty())
            continue;
        if (pattern == file || title.find(pattern) != std::string::npos)
            return rule.category;
    }
    // The program name goes before the title words, so a browser-like title cannot change a known
    // program: "code.exe" with "slack" in its title stays Code.
    for (auto const& group : builtin_programs())
        for (auto const name : group.names)
            if (file == name)
                return group.category;
    for (auto const& group : title_words())
        for (auto const word : group.names)
            if (title.find(word) != std::string::npos)
                return group.category;
    return AppCategory::Other;
}

std::string app_display_name(std::string_view file_name)
{
    // The comparison is case-sensitive: "slack.exe" becomes "slack", while "Slack.EXE" is returned
    // as it is.
    if (file_name.ends_with(".exe"))
        file_name.remove_suffix(4);
    return std::string(file_name);
}

}
