#include "shell/gtk_main_loop.hpp"

#include <gtk/gtk.h>

namespace korvid::shell {

Result<std::unique_ptr<GtkMainLoop>> GtkMainLoop::initialise()
{
    if (!gtk_init_check(nullptr, nullptr))
        return Error("Could not open the display for the windowed application (is DISPLAY set?)");
    std::unique_ptr<GtkMainLoop> loop(new GtkMainLoop());
    loop->m_owner = std::this_thread::get_id();
    return loop;
}

bool GtkMainLoop::post(std::function<void()> work)
{
    if (m_ended.load())
        return false;
    // Always queued: g_main_context_invoke would run the work at once on a thread that can
    // acquire the context, which before the loop runs may be any thread.
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

bool GtkMainLoop::is_main_thread() const
{
    return std::this_thread::get_id() == m_owner;
}

int GtkMainLoop::run()
{
    m_running = true;
    if (!m_quit_requested.load())
        gtk_main();
    m_running = false;
    m_ended = true;
    return m_exit_code.load();
}

void GtkMainLoop::quit(int exit_code)
{
    m_exit_code = exit_code;
    m_quit_requested = true;
    // gtk_main_quit belongs to the main thread; an idle source carries the request there.
    g_idle_add(
        [](gpointer) -> gboolean {
            if (gtk_main_level() > 0)
                gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}
