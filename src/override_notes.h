#pragma once

#include <glib.h>

// What in an override layer is most likely a typo, since the command reads
// none of it and says nothing: a key of "Common" or of a "Channel N" group
// that no mapping reads but that is close to one that does (the same but
// for case, at most two edits away, or a prefix of it of four characters
// or more); a group that is "Common" or "Channel N" but for case or
// spaces; and a "Channel N" group that no run reads, N being 0 or above
// num_channels (a negative num_channels: not known). One note a string,
// each beginning "note: ", in the layer's order; the caller frees the
// array.
GPtrArray *override_notes(GKeyFile *overrides, gint num_channels);
