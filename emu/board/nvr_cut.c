// SPDX-License-Identifier: GPL-2.0
/*
 * Power cuts of the emulated recorder's flash.
 *
 * Probes on mtd_erase and mtd_write_oob count every erase and write of any MTD device (every
 * write path ends in mtd_write_oob). Once armed with a cut point K, the K-th operation and every
 * one after it, of anyone (kernel threads included), is refused with EIO, bad-block marking too,
 * and the process group named by `pgid` is killed: the chip has lost its power. With `torn` set
 * the K-th operation, when it is a write, is torn instead of refused: on a byte-writable chip
 * half its bytes reach the flash; on NAND its first page is programmed raw, its second half left
 * erased and its ECC bytes unwritten, as a program cut short leaves a page (a write of spare
 * bytes alone, or of less than a page, is refused whole; stats then names it a write).
 *
 * Parameters (/sys/module/nvr_cut/parameters/):
 *   state  count: reset the counters and count; arm: the same, cutting at `at`; cut: the power
 *          goes now (the counters kept); off: stop counting and refusing (the power is back).
 *          Reads off|count|armed|cut.
 *   at     the cut point K (1 = the first operation after arming)
 *   torn   1: tear the cut write instead of refusing it
 *   pgid   the process group killed at the cut
 *   stats  read only: the operations seen, per device (first and last operation numbers of
 *          its erases and of its writes), and the cut's device, kind and offset
 * /proc/nvr_cut_ops lists the operations counted since the last count or arm, one a line:
 * "NUMBER mtdN erase|write OFFSET LENGTH" (the first CUT_LOG_SIZE of them).
 */
#include <linux/kernel.h>
#include <linux/kprobes.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/pid.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/vmalloc.h>
#include <linux/ptrace.h>
#include <linux/sched/signal.h>
#include <linux/spinlock.h>
#include <linux/string.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Power cuts of the emulated recorder's MTD flash");

#define CUT_DEVICES 32
#define CUT_LOG_SIZE 65536

struct op_entry {
    unsigned long long off;
    unsigned int len;
    short dev;
    bool write;
};
static struct op_entry *op_log;

enum cut_state { CUT_OFF, CUT_COUNT, CUT_ARMED, CUT_DONE };
static const char *const state_names[] = {"off", "count", "armed", "cut"};

struct dev_stats {
    unsigned long erases, writes;
    unsigned long first_erase, last_erase, first_write, last_write;
};

static DEFINE_SPINLOCK(cut_lock);
static enum cut_state cut_state = CUT_OFF;
static unsigned long ops_seen, ops_refused;
static struct dev_stats dev_stats[CUT_DEVICES];
static int cut_dev = -1;
static const char *cut_kind = "";
static unsigned long long cut_offset;
static size_t cut_len;

static unsigned long at;
module_param(at, ulong, 0644);
MODULE_PARM_DESC(at, "the operation that meets the cut (1 = the first after arming)");
static int torn;
module_param(torn, int, 0644);
MODULE_PARM_DESC(torn, "1: the cut write is torn, not refused");
static int pgid;
module_param(pgid, int, 0644);
MODULE_PARM_DESC(pgid, "process group killed at the cut");

/* Entered in place of a refused function: its caller gets EIO. */
static noinline int nvr_cut_refused(void)
{
    return -EIO;
}

static void refuse(struct pt_regs *regs)
{
    instruction_pointer_set(regs, (unsigned long)nvr_cut_refused);
}

/* The arguments at function entry. */
static unsigned long arg0(struct pt_regs *regs)
{
#if defined(CONFIG_X86_64)
    return regs->di;
#elif defined(CONFIG_ARM)
    return regs->ARM_r0;
#else
#error "nvr_cut knows the calling convention of x86-64 and 32-bit ARM only"
#endif
}

static unsigned long arg1(struct pt_regs *regs)
{
#if defined(CONFIG_X86_64)
    return regs->si;
#else
    return regs->ARM_r1;
#endif
}

/* mtd_write_oob(mtd, loff_t to, ops): on ARM the 64-bit offset takes r2:r3, ops the stack. */
static void write_args(struct pt_regs *regs, unsigned long long *to, struct mtd_oob_ops **ops)
{
#if defined(CONFIG_X86_64)
    *to = regs->si;
    *ops = (struct mtd_oob_ops *)regs->dx;
#else
    *to = ((unsigned long long)regs->ARM_r3 << 32) | regs->ARM_r2;
    *ops = *(struct mtd_oob_ops **)regs->ARM_sp; /* the first word the caller put on the stack */
#endif
}

static void kill_group(void)
{
    struct pid *p;

    if (pgid <= 0)
        return;
    p = find_get_pid(pgid);
    if (p) {
        kill_pgrp(p, SIGKILL, 1);
        put_pid(p);
    }
}

/* The spare bytes of a torn page, as erased: no ECC was programmed. */
static u8 erased_oob[1024];

/* A cut write torn: the chip kept only part of it. False: nothing of it can be kept (a write
 * of spare bytes alone, or of less than a page), so it is refused whole. */
static bool tear(struct mtd_info *mtd, struct mtd_oob_ops *ops)
{
    if (mtd->type == MTD_NANDFLASH || mtd->type == MTD_MLCNANDFLASH) {
        size_t page = mtd->writesize;

        if (!ops->datbuf || ops->len < page || mtd->oobsize > sizeof(erased_oob))
            return false;
        ops->len = page;
        memset(ops->datbuf + page / 2, 0xff, page - page / 2);
        /* The chip takes a page with its spare bytes: written raw, they stay erased. */
        ops->mode = MTD_OPS_RAW;
        ops->oobbuf = erased_oob;
        ops->ooblen = mtd->oobsize;
        ops->ooboffs = 0;
    } else {
        if (!ops->datbuf || ops->len < 2)
            return false;
        ops->len /= 2;
        ops->oobbuf = NULL;
        ops->ooblen = 0;
    }
    return true;
}

/* Counts one operation; true when it is to be refused. *cut_now: this is the cut itself. */
static bool count_op(struct mtd_info *mtd, bool write, unsigned long long off, size_t len, bool *cut_now)
{
    unsigned long flags;
    bool refused = false;
    int idx = mtd->index;

    *cut_now = false;
    spin_lock_irqsave(&cut_lock, flags);
    if (cut_state == CUT_DONE) {
        ops_refused++;
        refused = true;
    } else if (cut_state != CUT_OFF) {
        unsigned long n = ++ops_seen;

        if (op_log && n <= CUT_LOG_SIZE) {
            struct op_entry *e = &op_log[n - 1];

            e->off = off;
            e->len = len > UINT_MAX ? UINT_MAX : (unsigned int)len;
            e->dev = (short)idx;
            e->write = write;
        }

        if (idx >= 0 && idx < CUT_DEVICES) {
            struct dev_stats *s = &dev_stats[idx];

            if (write) {
                s->writes++;
                if (!s->first_write)
                    s->first_write = n;
                s->last_write = n;
            } else {
                s->erases++;
                if (!s->first_erase)
                    s->first_erase = n;
                s->last_erase = n;
            }
        }
        if (cut_state == CUT_ARMED && at && n >= at) {
            cut_state = CUT_DONE;
            cut_dev = idx;
            cut_kind = write ? (torn ? "torn-write" : "write") : "erase";
            cut_offset = off;
            cut_len = len;
            ops_refused++;
            refused = true;
            *cut_now = true;
        }
    }
    spin_unlock_irqrestore(&cut_lock, flags);
    return refused;
}

static int erase_pre(struct kprobe *p, struct pt_regs *regs)
{
    struct mtd_info *mtd = (struct mtd_info *)arg0(regs);
    struct erase_info *instr = (struct erase_info *)arg1(regs);
    bool cut_now;

    if (!count_op(mtd, false, instr->addr, instr->len, &cut_now))
        return 0;
    if (cut_now)
        kill_group();
    refuse(regs);
    return 1;
}

static int write_pre(struct kprobe *p, struct pt_regs *regs)
{
    struct mtd_info *mtd = (struct mtd_info *)arg0(regs);
    struct mtd_oob_ops *ops;
    unsigned long long to;
    bool cut_now;

    write_args(regs, &to, &ops);
    if (!count_op(mtd, true, to, ops->len, &cut_now))
        return 0;
    if (cut_now) {
        kill_group();
        if (torn && tear(mtd, ops))
            return 0;
        if (torn) {
            unsigned long flags;

            spin_lock_irqsave(&cut_lock, flags);
            cut_kind = "write";
            spin_unlock_irqrestore(&cut_lock, flags);
        }
    }
    refuse(regs);
    return 1;
}

/* After the cut nothing is marked bad: the chip has no power. Before it, marking is no cut point. */
static int markbad_pre(struct kprobe *p, struct pt_regs *regs)
{
    unsigned long flags;
    bool refused;

    spin_lock_irqsave(&cut_lock, flags);
    refused = cut_state == CUT_DONE;
    if (refused)
        ops_refused++;
    spin_unlock_irqrestore(&cut_lock, flags);
    if (!refused)
        return 0;
    refuse(regs);
    return 1;
}

static struct kprobe probes[] = {
    {.symbol_name = "mtd_erase", .pre_handler = erase_pre},
    {.symbol_name = "mtd_write_oob", .pre_handler = write_pre},
    {.symbol_name = "mtd_block_markbad", .pre_handler = markbad_pre},
};

static int state_set(const char *val, const struct kernel_param *kp)
{
    enum cut_state want;
    unsigned long flags;

    if (sysfs_streq(val, "count"))
        want = CUT_COUNT;
    else if (sysfs_streq(val, "arm"))
        want = CUT_ARMED;
    else if (sysfs_streq(val, "cut"))
        want = CUT_DONE;
    else if (sysfs_streq(val, "off"))
        want = CUT_OFF;
    else
        return -EINVAL;
    if (want == CUT_ARMED && !at)
        return -EINVAL;
    spin_lock_irqsave(&cut_lock, flags);
    if (want == CUT_COUNT || want == CUT_ARMED) {
        ops_seen = 0;
        ops_refused = 0;
        memset(dev_stats, 0, sizeof(dev_stats));
        cut_dev = -1;
        cut_kind = "";
        cut_offset = 0;
        cut_len = 0;
    }
    cut_state = want;
    spin_unlock_irqrestore(&cut_lock, flags);
    return 0;
}

static int state_get(char *buf, const struct kernel_param *kp)
{
    return sysfs_emit(buf, "%s\n", state_names[READ_ONCE(cut_state)]);
}

static const struct kernel_param_ops state_ops = {.set = state_set, .get = state_get};
module_param_cb(state, &state_ops, NULL, 0644);
MODULE_PARM_DESC(state, "count, arm or off");

static int stats_get(char *buf, const struct kernel_param *kp)
{
    unsigned long flags;
    int n = 0, i;

    spin_lock_irqsave(&cut_lock, flags);
    n += scnprintf(buf + n, PAGE_SIZE - n, "state %s ops %lu refused %lu\n", state_names[cut_state], ops_seen,
                   ops_refused);
    for (i = 0; i < CUT_DEVICES; i++) {
        struct dev_stats *s = &dev_stats[i];

        if (!s->erases && !s->writes)
            continue;
        n += scnprintf(buf + n, PAGE_SIZE - n, "mtd%d erases %lu %lu %lu writes %lu %lu %lu\n", i, s->erases,
                       s->first_erase, s->last_erase, s->writes, s->first_write, s->last_write);
    }
    if (cut_dev >= 0)
        n += scnprintf(buf + n, PAGE_SIZE - n, "cut mtd%d %s 0x%llx 0x%zx\n", cut_dev, cut_kind, cut_offset,
                       cut_len);
    spin_unlock_irqrestore(&cut_lock, flags);
    return n;
}

static const struct kernel_param_ops stats_ops = {.get = stats_get};
module_param_cb(stats, &stats_ops, NULL, 0444);
MODULE_PARM_DESC(stats, "operations seen, per device");

static int ops_show(struct seq_file *m, void *v)
{
    unsigned long n, i;

    n = READ_ONCE(ops_seen);
    if (n > CUT_LOG_SIZE)
        n = CUT_LOG_SIZE;
    for (i = 0; i < n; i++) {
        const struct op_entry *e = &op_log[i];

        seq_printf(m, "%lu mtd%d %s 0x%llx 0x%x\n", i + 1, e->dev, e->write ? "write" : "erase", e->off, e->len);
    }
    return 0;
}

static int __init nvr_cut_init(void)
{
    int i, ret;

    op_log = vzalloc(sizeof(*op_log) * CUT_LOG_SIZE);
    if (!op_log)
        return -ENOMEM;
    if (!proc_create_single("nvr_cut_ops", 0444, NULL, ops_show)) {
        vfree(op_log);
        return -ENOMEM;
    }

    memset(erased_oob, 0xff, sizeof(erased_oob));
    for (i = 0; i < ARRAY_SIZE(probes); i++) {
        ret = register_kprobe(&probes[i]);
        if (ret) {
            pr_err("nvr_cut: cannot probe %s: %d\n", probes[i].symbol_name, ret);
            while (--i >= 0)
                unregister_kprobe(&probes[i]);
            remove_proc_entry("nvr_cut_ops", NULL);
            vfree(op_log);
            return ret;
        }
    }
    return 0;
}

static void __exit nvr_cut_exit(void)
{
    int i;

    for (i = 0; i < ARRAY_SIZE(probes); i++)
        unregister_kprobe(&probes[i]);
    remove_proc_entry("nvr_cut_ops", NULL);
    vfree(op_log);
}

module_init(nvr_cut_init);
module_exit(nvr_cut_exit);
