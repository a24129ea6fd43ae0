// The cost of a process that loads GLib (the dynamic loader, GLib's own start-up
// and that of the libraries it needs) and does nothing with it.

#include <glib.h>

int main()
{
    // Referring to GLib keeps it among the program's NEEDED entries.
    return glib_major_version == 2 ? 0 : 1;
}
