// A GTK window with one text entry that has the focus; the window's title follows the
// entry's text, so a test reads what arrived from the outside.

#include <gtk/gtk.h>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bereit");
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer window) {
        gtk_window_set_title(GTK_WINDOW(window), gtk_entry_get_text(GTK_ENTRY(editable)));
    }), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
