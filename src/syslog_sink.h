#pragma once

#include <glib.h>

// The syslog priority a GLib log level goes out at. The bits are tested in
// the order error or critical, warning, debug, and the first set one wins:
// a word with the warning and debug bits goes out as a warning, one with the
// info and debug bits as debug. Anything else, message and info included,
// goes out as info.
int syslog_priority_for_level(GLogLevelFlags log_level);

// Default GLib log handler: forwards every message, unfiltered and without
// any prefix, to the system log opened by main().
void syslog_log_handler(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                        gpointer user_data);
