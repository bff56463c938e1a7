// A native GTK window with a multi-line text field, the paste target of the Wayland tests. It
// writes the field's whole text to the file it is given after every change (replacing the file
// in one step) and creates "<file>.focused" once its window has the keyboard focus.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_output;

void write_atomically(std::string const& path, std::string const& content)
{
    std::string const partial = path + ".partial";
    if (FILE* file = std::fopen(partial.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        std::rename(partial.c_str(), path.c_str());
    }
}

void on_changed(GtkTextBuffer* buffer, gpointer)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    write_atomically(g_output, text);
    g_free(text);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer)
{
    write_atomically(g_output + ".focused", "yes");
    return FALSE;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output file> <application id>\n", argv[0]);
        return 2;
    }
    g_output = argv[1];
    // GTK names the Wayland app_id after the program name.
    g_set_prgname(argv[2]);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Korvid text target");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
