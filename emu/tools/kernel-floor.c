/*
 * kernel-floor: runs a command as a Linux 3.0 kernel on 32-bit ARM would. Every ARM EABI system
 * call that kernel did not have (number 376, process_vm_readv, and up, apart from the ARM
 * private calls at 0x0f0000 and up) fails with ENOSYS, in the command and in every process it
 * starts: a seccomp filter, inherited across fork and exec. uname names a release before 3.x
 * too (the kernel's UNAME26 personality: 2.6.N), as libraries that pick their fallbacks by the
 * release (OpenSSL's /dev/urandom seeding refuses a kernel of 4.8 or later) must see an old one.
 *
 *   kernel-floor [--root DIR] [--report FILE] [--] COMMAND [ARG...]
 *
 *   --root DIR     run COMMAND chrooted in DIR (working directory /)
 *   --report FILE  append a line "NUMBER EXECUTABLE" to FILE for each call that was denied
 *
 * The filter hands each denied call to this process (a seccomp user notification), which
 * notes it and answers ENOSYS, so that the report lists exactly the calls a 3.0 kernel would
 * have refused. It waits for every process of the command (it is their subreaper) and exits
 * with the command's status, 127 when the command could not be started.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define FIRST_NEWER_CALL 376u /* process_vm_readv, Linux 3.2 */
#define ARM_PRIVATE_BASE 0x0f0000u

static const char *prog = "kernel-floor";

static void on_child(int sig)
{
    (void)sig;
}

static void die(const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", prog, what, strerror(errno));
    exit(125);
}

static int install_filter(void)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, ARM_PRIVATE_BASE, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_NEWER_CALL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog fprog = {.len = sizeof code / sizeof code[0], .filter = code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
}

static void send_fd(int sock, int fd)
{
    char data = 'f';
    struct iovec iov = {.iov_base = &data, .iov_len = 1};
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl.buf, .msg_controllen = sizeof ctl.buf};
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &msg, 0) != 1)
        die("cannot pass the filter's listener");
}

static int recv_fd(int sock)
{
    char data;
    struct iovec iov = {.iov_base = &data, .iov_len = 1};
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl.buf, .msg_controllen = sizeof ctl.buf};
    if (recvmsg(sock, &msg, 0) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == NULL || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

/* Answers one denied call with ENOSYS and notes it. */
static void answer(int listener, int report)
{
    struct seccomp_notif req;
    struct seccomp_notif_resp resp;
    memset(&req, 0, sizeof req);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
        return; /* the caller went away meanwhile */
    if (report >= 0) {
        char link[64], exe[PATH_MAX], line[PATH_MAX + 32];
        snprintf(link, sizeof link, "/proc/%u/exe", req.pid);
        ssize_t n = readlink(link, exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        int len = snprintf(line, sizeof line, "%d %s\n", req.data.nr, n > 0 ? exe : "?");
        if (write(report, line, (size_t)len) != len)
            fprintf(stderr, "%s: cannot write the report\n", prog);
    }
    memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    resp.error = -ENOSYS;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp); /* ENOENT: the caller was killed */
}

int main(int argc, char **argv)
{
    const char *root = NULL, *report_path = NULL;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc)
            root = argv[++i];
        else if (strcmp(argv[i], "--report") == 0 && i + 1 < argc)
            report_path = argv[++i];
        else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "usage: %s [--root DIR] [--report FILE] [--] COMMAND [ARG...]\n", prog);
            return 125;
        } else
            break;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: %s [--root DIR] [--report FILE] [--] COMMAND [ARG...]\n", prog);
        return 125;
    }
    int report = -1;
    if (report_path && (report = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
        die(report_path);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        die("socketpair");
    /* Orphans of the command become ours: the run ends when the last of them has. */
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        die("cannot become the subreaper");
    /* SIGCHLD only while waiting in ppoll: a child's end wakes the loop at once. */
    sigset_t chld, waiting;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, NULL);
    sigprocmask(SIG_BLOCK, &chld, &waiting);
    sigdelset(&waiting, SIGCHLD);
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &chld, NULL);
        close(sv[0]);
        if (report >= 0)
            close(report);
        if (root && (chroot(root) != 0 || chdir("/") != 0))
            die(root);
        int persona = personality(0xffffffff);
        if (persona == -1 || personality((unsigned long)persona | UNAME26) == -1)
            die("personality");
        int listener = install_filter();
        if (listener < 0)
            die("cannot install the system-call filter");
        send_fd(sv[1], listener);
        close(listener);
        close(sv[1]);
        execvp(argv[i], argv + i);
        fprintf(stderr, "%s: cannot run %s: %s\n", prog, argv[i], strerror(errno));
        _exit(127);
    }
    close(sv[1]);
    int listener = recv_fd(sv[0]);
    close(sv[0]);

    int status = 0, child_status = -1;
    for (;;) {
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            if (pid == child)
                child_status = status;
        if (pid < 0 && errno == ECHILD)
            break;
        if (listener < 0) {
            /* Nothing (more) to answer: the child failed before the filter, or none is left. */
            pid = waitpid(-1, &status, 0);
            if (pid == child)
                child_status = status;
            continue;
        }
        struct pollfd p = {.fd = listener, .events = POLLIN};
        if (ppoll(&p, 1, NULL, &waiting) > 0) {
            if (p.revents & POLLIN)
                answer(listener, report);
            else if (p.revents & (POLLHUP | POLLERR)) {
                /* No process is left under the filter; only the reaping remains. */
                close(listener);
                listener = -1;
            }
        }
    }
    if (child_status < 0)
        return 125;
    if (WIFEXITED(child_status))
        return WEXITSTATUS(child_status);
    return 128 + WTERMSIG(child_status);
}
