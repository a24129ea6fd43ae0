// fuzz_replay PATH...: runs every file under the given files and directories
// once through the fuzz target, without libFuzzer, so that the seed corpus
// (and any input that once failed) is an ordinary test of every build. A
// property that does not hold aborts; running no input at all fails too.

#include "files.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The files below path, a directory's in name order.
void collect(const std::string &path, std::vector<std::string> *ret_files)
{
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        ret_files->push_back(path);
        return;
    }
    for (const std::string &name : files::list(path))
        collect(path + "/" + name, ret_files);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++)
        collect(argv[i], &inputs);
    LLVMFuzzerInitialize(&argc, &argv);

    int replayed = 0;
    for (const std::string &input : inputs) {
        const std::optional<std::string> bytes = files::read(input);
        if (!bytes) {
            fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        fprintf(stderr, "%s\n", input.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes->data()), bytes->size());
        replayed++;
    }
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
