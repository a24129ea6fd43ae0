#pragma once

#include <glib.h>

// The syslog priority a GLib log level goes out at. The first matching bit
// wins, so a level word carrying several level bits takes the most severe.
int syslog_priority_for_level(GLogLevelFlags log_level);

// Default GLib log handler: forwards every message, unfiltered and without
// any prefix, to the system log opened by main().
void syslog_log_handler(const gchar *log_domain, GLogLevelFlags log_level,
                        const gchar *message, gpointer user_data);
