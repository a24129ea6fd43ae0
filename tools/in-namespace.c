/* tools/in-namespace.c: the launcher behind tools/in-namespace, which
 * compiles it into the build tree on first use and runs it as
 *
 *   launcher PPID [--caller PID] [--tmp DIR] [--shm] [--proc] [--] COMMAND [ARG...]
 *
 * with PPID the caller as the script found it at its start. It runs COMMAND
 * as the first process of a mount and a PID namespace of its own, tied to
 * the caller's life, and every step execs the next, so that the process
 * the caller started is unshare and its one child is COMMAND:
 *
 *   1. The launcher sets its own parent-death signal (SIGKILL) and then
 *      checks that its parent is still the caller: a caller that died
 *      before the signal was set would never send it. The caller is the one
 *      given by --caller, which a caller that knows its own PID passes and
 *      which leaves no gap at all, or else PPID.
 *   2. It execs "unshare --mount --propagation private --pid --fork
 *      --kill-child", which keeps that signal, with itself as the command
 *      (--in, and its own PID as procfs shows it).
 *   3. unshare forks and sets the child's parent-death signal, and the
 *      child execs the launcher again. The launcher checks that its parent
 *      is still unshare: one killed between its fork and that signal would
 *      never send it either. In the new PID namespace getppid() says 0, so
 *      both PIDs are read from the same /proc, the caller's, which nothing
 *      has replaced yet.
 *   4. It mounts what was asked for, /dev/shm (--shm) a tmpfs of its own,
 *      /tmp (--tmp) the directory DIR and /proc (--proc) the new PID
 *      namespace's own, in the new mount namespace, whose propagation
 *      unshare has made private, and execs COMMAND. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const char *me = "in-namespace";

static int usage(void)
{
    fprintf(stderr,
            "usage: tools/in-namespace [--caller PID] [--tmp DIR] [--shm] [--proc] [--] COMMAND "
            "[ARG...]\n");
    return 2;
}

static int pid_of(const char *text, pid_t *pid)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < 1 || value > INT_MAX)
        return -1;
    *pid = (pid_t)value;
    return 0;
}

/* This process's PID and its parent's, as the mounted /proc numbers them. */
static int from_proc(pid_t *self, pid_t *parent)
{
    char stat[512];
    FILE *f = fopen("/proc/self/stat", "r");
    if (!f)
        return -1;
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    /* PID (COMM) STATE PPID ...: COMM may hold anything, ")" among it. */
    char *close = strrchr(stat, ')');
    int self_value, parent_value;
    char state;
    if (sscanf(stat, "%d", &self_value) != 1 || !close ||
        sscanf(close + 1, " %c %d", &state, &parent_value) != 2)
        return -1;
    *self = self_value;
    *parent = parent_value;
    return 0;
}

struct options {
    const char *tmp;
    int shm;
    int proc;
    char **command;
};

/* The options both steps take; the rest is COMMAND. Returns -1 on a
 * malformed line. */
static int parse(char **argv, pid_t *caller, struct options *o)
{
    o->tmp = NULL;
    o->shm = 0;
    o->proc = 0;
    for (; *argv; argv++) {
        if (caller && strcmp(*argv, "--caller") == 0) {
            if (!argv[1] || pid_of(argv[1], caller))
                return -1;
            argv++;
        } else if (strcmp(*argv, "--tmp") == 0) {
            if (!argv[1] || !*argv[1])
                return -1;
            o->tmp = *++argv;
        } else if (strcmp(*argv, "--shm") == 0) {
            o->shm = 1;
        } else if (strcmp(*argv, "--proc") == 0) {
            o->proc = 1;
        } else if (strcmp(*argv, "--") == 0) {
            argv++;
            break;
        } else {
            break;
        }
    }
    o->command = argv;
    return *argv ? 0 : -1;
}

/* Steps 3 and 4, in unshare's child: argv is "--in UNSHARE_PID OPTION...". */
static int inside(char **argv)
{
    pid_t unshare_pid, self, parent;
    struct options o;
    if (!argv[1] || pid_of(argv[1], &unshare_pid) || parse(argv + 2, NULL, &o))
        return usage();
    if (from_proc(&self, &parent)) {
        fprintf(stderr, "%s: cannot read /proc/self/stat: %s\n", me, strerror(errno));
        return 1;
    }
    if (parent != unshare_pid) { /* unshare is gone, and the caller with it */
        fprintf(stderr, "%s: unshare (PID %d) has ended; not starting %s\n", me, (int)unshare_pid,
                o.command[0]);
        return 1;
    }
    if (o.shm && mount("kvs-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")) {
        fprintf(stderr, "%s: cannot mount a tmpfs on /dev/shm: %s\n", me, strerror(errno));
        return 1;
    }
    if (o.tmp) {
        if (mount(o.tmp, "/tmp", NULL, MS_BIND, NULL)) {
            fprintf(stderr, "%s: cannot mount %s on /tmp: %s\n", me, o.tmp, strerror(errno));
            return 1;
        }
        /* A TMPDIR given by the caller would send the command's temporary
         * files past the /tmp it was given, to a directory whose parents
         * a subordinate uid may not be able to search. */
        if (setenv("TMPDIR", "/tmp", 1)) {
            fprintf(stderr, "%s: cannot set TMPDIR: %s\n", me, strerror(errno));
            return 1;
        }
    }
    /* The caller's /proc numbers processes as the caller's PID namespace
     * does: a command that hands its own PID to another program (newuidmap,
     * for a user namespace) needs the numbers it sees itself. */
    if (o.proc && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL)) {
        fprintf(stderr, "%s: cannot mount a /proc of its own: %s\n", me, strerror(errno));
        return 1;
    }
    execvp(o.command[0], o.command);
    const int error = errno;
    fprintf(stderr, "%s: %s: %s\n", me, o.command[0], strerror(error));
    return error == ENOENT ? 127 : 126;
}

int main(int argc, char **argv)
{
    (void)argc;
    if (argv[1] && strcmp(argv[1], "--in") == 0)
        return inside(argv + 1);

    pid_t caller, self, parent;
    struct options o;
    if (!argv[1] || pid_of(argv[1], &caller) || parse(argv + 2, &caller, &o))
        return usage();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL)) {
        fprintf(stderr, "%s: cannot set the parent-death signal: %s\n", me, strerror(errno));
        return 1;
    }
    if (getppid() != caller) { /* the caller is gone: nothing to die with */
        fprintf(stderr, "%s: the caller (PID %d) has ended; not starting %s\n", me, (int)caller,
                o.command[0]);
        return 1;
    }
    if (from_proc(&self, &parent)) {
        fprintf(stderr, "%s: cannot read /proc/self/stat: %s\n", me, strerror(errno));
        return 1;
    }
    if (o.tmp) {
        /* Every user's /tmp, as the one it stands for: sticky, open to all. */
        if ((mkdir(o.tmp, 0700) && errno != EEXIST) || chmod(o.tmp, 01777)) {
            fprintf(stderr, "%s: cannot make %s a /tmp: %s\n", me, o.tmp, strerror(errno));
            return 1;
        }
    }

    char self_text[16];
    snprintf(self_text, sizeof self_text, "%d", (int)self);
    size_t words = 0;
    while (o.command[words])
        words++;
    /* unshare's 8 words, the launcher, --in PID, at most 4 option words, --,
     * COMMAND..., NULL. */
    char **next = calloc(8 + 3 + 4 + 1 + words + 1, sizeof *next);
    if (!next)
        return 1;
    size_t i = 0;
    const char *unshare[] = {"unshare", "--mount", "--propagation", "private",
                             "--pid",   "--fork",  "--kill-child",  "--"};
    for (size_t u = 0; u < sizeof unshare / sizeof *unshare; u++)
        next[i++] = (char *)unshare[u];
    next[i++] = argv[0];
    next[i++] = "--in";
    next[i++] = self_text;
    if (o.tmp) {
        next[i++] = "--tmp";
        next[i++] = (char *)o.tmp;
    }
    if (o.shm)
        next[i++] = "--shm";
    if (o.proc)
        next[i++] = "--proc";
    next[i++] = "--";
    for (size_t w = 0; w < words; w++)
        next[i++] = o.command[w];
    next[i] = NULL;
    execvp(next[0], next);
    fprintf(stderr, "%s: unshare: %s\n", me, strerror(errno));
    return 1;
}
