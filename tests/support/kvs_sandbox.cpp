// kvs-sandbox: runs commands, one after the other, in one throwaway device
// sandbox (see sandbox.h), and shows what they sent to /dev/log.
//
//   kvs-sandbox [--log FILE] COMMAND [ARG...] [--- COMMAND [ARG...]]...
//
// The socket is drained while each command runs, and what it received is
// written when the command ends, before the next one starts: to FILE (opened
// before the sandbox is made, so it is a host file) one datagram a line, or
// else to standard output as "syslog: ..." lines. Stops
// at the first command that does not exit 0, with its status.

#include "sandbox.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>

int main(int argc, char **argv)
{
    int first = 1;
    FILE *log = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--log") == 0) {
        log = std::fopen(argv[2], "w");
        if (!log) {
            std::perror(argv[2]);
            return 125;
        }
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr,
                     "usage: kvs-sandbox [--log FILE] COMMAND [ARG...] [--- COMMAND...]...\n");
        return 125;
    }

    std::string why;
    const int log_fd = sandbox::enter(&why);
    if (log_fd < 0) {
        std::fprintf(stderr, "kvs-sandbox: cannot make the sandbox: %s\n", why.c_str());
        return 125;
    }

    std::vector<std::string> words;
    for (int i = first; i <= argc; i++) {
        if (i < argc && std::strcmp(argv[i], "---") != 0) {
            words.push_back(argv[i]);
            continue;
        }
        if (words.empty())
            continue;
        std::fflush(stdout);
        const sandbox::Run run = sandbox::run({words[0], {}}, words, log_fd);
        for (const std::string &datagram : run.datagrams) {
            if (log)
                std::fprintf(log, "%s\n", datagram.c_str());
            else
                std::printf("syslog: %s\n", datagram.c_str());
        }
        std::fflush(log ? log : stdout);
        if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
            std::fprintf(stderr, "kvs-sandbox: %s failed (wait status %d)\n", words[0].c_str(),
                         run.wait_status);
            return WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : 126;
        }
        words.clear();
    }
    return 0;
}
