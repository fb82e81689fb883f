// kel_seccomp_exec LIST COMMAND [ARG...]: runs COMMAND under a system-call
// allow-list, as a unit's SystemCallFilter= with SystemCallErrorNumber=EPERM
// puts it around its ExecStart=: every call named in LIST (names separated by
// white space) is allowed, any other fails with EPERM. A name this
// architecture does not have is skipped, as systemd skips it. The filter, set
// with no-new-privileges, is inherited by everything COMMAND starts.
// Exit status 126 when the filter cannot be set up, 127 when COMMAND cannot run.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// Adds every call of the list to the filter; 0 or a negated errno.
int allow_listed(scmp_filter_ctx ctx, const char *list) {
    FILE *in = fopen(list, "re");
    if (in == nullptr) return -errno;
    char name[128];
    int ret = 0;
    while (ret == 0 && fscanf(in, "%127s", name) == 1) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR) continue;  // unknown here
        // A call that exists on other architectures only cannot be added either.
        int added = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
        if (added == -ENOMEM) ret = added;
    }
    if (ret == 0 && ferror(in)) ret = -EIO;
    fclose(in);
    return ret;
}

int load(const char *list) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) return -ENOMEM;
    int ret = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1);
    if (ret == 0) ret = allow_listed(ctx, list);
    if (ret == 0) ret = seccomp_load(ctx);
    seccomp_release(ctx);
    return ret;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIST COMMAND [ARG...]\n", argv[0]);
        return 126;
    }
    if (int ret = load(argv[1]); ret != 0) {
        fprintf(stderr, "%s: filter from %s: %s\n", argv[0], argv[1], strerror(-ret));
        return 126;
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], strerror(errno));
    return 127;
}
