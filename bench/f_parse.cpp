// The work no implementation of the command can skip: read the two master
// layers and the target file, and parse them with GKeyFile.

#include "floor_files.h"

int main()
{
    GKeyFile *master = floor_files::load_master();
    if (!master)
        return 1;
    GKeyFile *target = floor_files::load_target();
    g_key_file_free(target);
    g_key_file_free(master);
    return 0;
}
