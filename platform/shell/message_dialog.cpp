/*
 * Puts up one modal GTK error box and blocks in its own nested loop until the user dismisses it.
 */
#include "shell/message_dialog.hpp"

#include <gtk/gtk.h>

namespace korvid::shell {

void show_error_dialog(std::string const& title, std::string const& text)
{
    // The fixed "%s" keeps percent signs in `text` from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // The caller's main loop may not be running, so pending events are worked off here to take the
    // closed window off the screen.
    while (gtk_events_pending())
        gtk_main_iteration();
}

}
