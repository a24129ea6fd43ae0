// fuzz_replay PATH...: runs every file under the given files and directories
// once through the fuzz target, without libFuzzer, so that the seed corpus
// (and any input that once failed) is an ordinary test of every build. A
// property that does not hold aborts; running no input at all fails too.

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void collect(const std::string &path, std::vector<std::string> *files)
{
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        files->push_back(path);
        return;
    }
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (!dir)
        return;
    while (const gchar *name = g_dir_read_name(dir))
        collect(path + "/" + name, files);
    g_dir_close(dir);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        collect(argv[i], &files);
    LLVMFuzzerInitialize(&argc, &argv);

    int replayed = 0;
    for (const std::string &file : files) {
        gchar *contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        fprintf(stderr, "%s\n", file.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(contents), length);
        g_free(contents);
        replayed++;
    }
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
