// SPDX-License-Identifier: GPL-2.0
/*
 * Board files of the emulated recorder.
 *
 * /proc/board_type, /proc/uboot_rev and /proc/nvram print the text of the
 * module parameters of the same names, byte for byte (a trailing newline is
 * part of the value).  The parameters can be rewritten at run time through
 * /sys/module/nvr_board/parameters/, so one boot serves many test cases.
 *
 * /proc/rmc/test counts every 'r' written to it as a reset request; the
 * count is readable in the parameters "resets" (writable, a test clears it)
 * and "resets_total" (since load).
 *
 * "hide" and "eio" take a comma-separated list of entry names (board_type,
 * uboot_rev, nvram, rmc): a hidden entry is removed from /proc, an eio entry
 * stays listed but every open fails with EIO.  "clear" empties the named
 * values, since an empty write through sysfs never reaches the module.
 *
 * /dev/nvr_watchdog stands for a board device that acts when it is opened
 * (a watchdog is armed by an open): it counts every open in the parameter
 * "watchdog_opens" (writable, a test clears it) and gives no bytes.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

/* sysfs hands a store at most one page; keep a value below that. */
#define VALUE_MAX 4000

enum { E_BOARD_TYPE, E_UBOOT_REV, E_NVRAM, E_RMC, E_COUNT };

struct board_entry {
	const char *key;	/* name used in hide/eio/clear */
	const char *path;	/* name below its /proc directory */
	char *text;		/* NULL for the rmc entry */
	size_t len;
	bool hidden;
	bool eio;
	struct proc_dir_entry *pde;
};

/* board_lock guards values and flags; readers take it. publish_lock
 * serialises creating and removing entries, which must not happen under
 * board_lock: proc_remove waits for openers that may be waiting for it. */
static DEFINE_MUTEX(board_lock);
static DEFINE_MUTEX(publish_lock);
static bool board_ready;
static struct proc_dir_entry *rmc_dir;

static char board_type_text[VALUE_MAX] = "HXR510-08M\n";
static char uboot_rev_text[VALUE_MAX] = "U-Boot 2010.06-58 (emulated)\n";
static char nvram_text[VALUE_MAX] =
	"DEVICE_SERIAL_NUMBER:EMU000000000000001\n"
	"MAC_ADDRESS:00:18:ae:00:00:01\n"
	"BOARD_SERIAL_NUMBER:EMUBOARD0000001\n";

static struct board_entry entries[E_COUNT] = {
	[E_BOARD_TYPE] = { "board_type", "board_type", board_type_text },
	[E_UBOOT_REV] = { "uboot_rev", "uboot_rev", uboot_rev_text },
	[E_NVRAM] = { "nvram", "nvram", nvram_text },
	[E_RMC] = { "rmc", "test", NULL },
};

static unsigned int resets;
module_param(resets, uint, 0644);
MODULE_PARM_DESC(resets, "'r' bytes written to /proc/rmc/test since last cleared");

static unsigned int resets_total;
module_param(resets_total, uint, 0444);
MODULE_PARM_DESC(resets_total, "'r' bytes written to /proc/rmc/test since load");

/* ---- /proc files ---- */

static int value_show(struct seq_file *m, void *v)
{
	struct board_entry *e = m->private;

	mutex_lock(&board_lock);
	seq_write(m, e->text, e->len);
	mutex_unlock(&board_lock);
	return 0;
}

static int value_open(struct inode *inode, struct file *file)
{
	struct board_entry *e = pde_data(inode);
	bool fail;

	mutex_lock(&board_lock);
	fail = e->eio;
	mutex_unlock(&board_lock);
	if (fail)
		return -EIO;
	return single_open(file, value_show, e);
}

static const struct proc_ops value_ops = {
	.proc_open = value_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int rmc_show(struct seq_file *m, void *v)
{
	seq_printf(m, "resets %u\n", READ_ONCE(resets));
	return 0;
}

static int rmc_open(struct inode *inode, struct file *file)
{
	struct board_entry *e = pde_data(inode);
	bool fail;

	mutex_lock(&board_lock);
	fail = e->eio;
	mutex_unlock(&board_lock);
	if (fail)
		return -EIO;
	return single_open(file, rmc_show, e);
}

static ssize_t rmc_write(struct file *file, const char __user *buf,
			 size_t count, loff_t *ppos)
{
	char chunk[64];
	size_t done = 0;
	unsigned int seen = 0;

	while (done < count) {
		size_t n = min(count - done, sizeof(chunk));
		size_t i;

		if (copy_from_user(chunk, buf + done, n))
			return -EFAULT;
		for (i = 0; i < n; i++)
			if (chunk[i] == 'r')
				seen++;
		done += n;
	}
	if (seen) {
		mutex_lock(&board_lock);
		resets += seen;
		resets_total += seen;
		mutex_unlock(&board_lock);
		pr_info("nvr_board: board reset requested (%u)\n", seen);
	}
	return count;
}

static const struct proc_ops rmc_ops = {
	.proc_open = rmc_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = rmc_write,
};

/* Called with publish_lock held. */
static void entry_publish(struct board_entry *e)
{
	bool want = !e->hidden;

	if (!board_ready || want == (e->pde != NULL))
		return;
	if (!want) {
		proc_remove(e->pde);
		e->pde = NULL;
		return;
	}
	if (e == &entries[E_RMC])
		e->pde = proc_create_data(e->path, 0644, rmc_dir, &rmc_ops, e);
	else
		e->pde = proc_create_data(e->path, 0444, NULL, &value_ops, e);
	if (!e->pde)
		pr_warn("nvr_board: cannot create %s\n", e->path);
}

/* ---- parameters ---- */

static int value_set(const char *val, const struct kernel_param *kp)
{
	struct board_entry *e = kp->arg;
	size_t len = strlen(val);

	if (len >= VALUE_MAX)
		return -ENOSPC;
	mutex_lock(&board_lock);
	memcpy(e->text, val, len);
	e->text[len] = '\0';
	e->len = len;
	mutex_unlock(&board_lock);
	return 0;
}

static int value_get(char *buf, const struct kernel_param *kp)
{
	struct board_entry *e = kp->arg;
	int n;

	mutex_lock(&board_lock);
	n = scnprintf(buf, PAGE_SIZE, "%s", e->text);
	mutex_unlock(&board_lock);
	return n;
}

static const struct kernel_param_ops value_param_ops = {
	.set = value_set,
	.get = value_get,
};

module_param_cb(board_type, &value_param_ops, &entries[E_BOARD_TYPE], 0644);
MODULE_PARM_DESC(board_type, "text of /proc/board_type");
module_param_cb(uboot_rev, &value_param_ops, &entries[E_UBOOT_REV], 0644);
MODULE_PARM_DESC(uboot_rev, "text of /proc/uboot_rev");
module_param_cb(nvram, &value_param_ops, &entries[E_NVRAM], 0644);
MODULE_PARM_DESC(nvram, "text of /proc/nvram, one parameter per line");

enum list_kind { L_HIDE, L_EIO, L_CLEAR };

/* Parses "a,b,c" into a bit set of entries; unknown names are an error. */
static int parse_names(const char *val, unsigned int *set)
{
	char *copy, *cur, *tok;
	int err = 0;

	copy = kstrdup(val, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	*set = 0;
	cur = copy;
	while ((tok = strsep(&cur, ", \t\n")) != NULL) {
		int i;

		if (!*tok)
			continue;
		for (i = 0; i < E_COUNT; i++)
			if (!strcmp(tok, entries[i].key))
				break;
		if (i == E_COUNT) {
			err = -EINVAL;
			break;
		}
		*set |= 1u << i;
	}
	kfree(copy);
	return err;
}

static int list_set(const char *val, const struct kernel_param *kp)
{
	enum list_kind kind = (enum list_kind)(uintptr_t)kp->arg;
	unsigned int set;
	int i, err;

	err = parse_names(val, &set);
	if (err)
		return err;
	mutex_lock(&publish_lock);
	mutex_lock(&board_lock);
	for (i = 0; i < E_COUNT; i++) {
		struct board_entry *e = &entries[i];
		bool on = set & (1u << i);

		switch (kind) {
		case L_HIDE:
			e->hidden = on;
			break;
		case L_EIO:
			e->eio = on;
			break;
		case L_CLEAR:
			if (on && e->text) {
				e->text[0] = '\0';
				e->len = 0;
			}
			break;
		}
	}
	mutex_unlock(&board_lock);
	if (kind == L_HIDE)
		for (i = 0; i < E_COUNT; i++)
			entry_publish(&entries[i]);
	mutex_unlock(&publish_lock);
	return 0;
}

static int list_get(char *buf, const struct kernel_param *kp)
{
	enum list_kind kind = (enum list_kind)(uintptr_t)kp->arg;
	int i, n = 0;

	mutex_lock(&board_lock);
	for (i = 0; i < E_COUNT; i++) {
		bool on = kind == L_HIDE ? entries[i].hidden :
			  kind == L_EIO ? entries[i].eio : false;

		if (on)
			n += scnprintf(buf + n, PAGE_SIZE - n, "%s%s",
				       n ? "," : "", entries[i].key);
	}
	mutex_unlock(&board_lock);
	n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
	return n;
}

static const struct kernel_param_ops list_param_ops = {
	.set = list_set,
	.get = list_get,
};

module_param_cb(hide, &list_param_ops, (void *)L_HIDE, 0644);
MODULE_PARM_DESC(hide, "entries removed from /proc (board_type,uboot_rev,nvram,rmc)");
module_param_cb(eio, &list_param_ops, (void *)L_EIO, 0644);
MODULE_PARM_DESC(eio, "entries whose open fails with EIO");
module_param_cb(clear, &list_param_ops, (void *)L_CLEAR, 0200);
MODULE_PARM_DESC(clear, "entries whose text is emptied");

/* ---- a device that counts its opens ---- */

static unsigned int watchdog_opens;
module_param(watchdog_opens, uint, 0644);
MODULE_PARM_DESC(watchdog_opens, "opens of /dev/nvr_watchdog since last cleared");

static int watchdog_open(struct inode *inode, struct file *file)
{
	WRITE_ONCE(watchdog_opens, READ_ONCE(watchdog_opens) + 1);
	return 0;
}

static ssize_t watchdog_read(struct file *file, char __user *buf,
			     size_t len, loff_t *ppos)
{
	return 0;
}

static const struct file_operations watchdog_fops = {
	.owner = THIS_MODULE,
	.open = watchdog_open,
	.read = watchdog_read,
	.llseek = noop_llseek,
};

static struct miscdevice watchdog_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "nvr_watchdog",
	.fops = &watchdog_fops,
	.mode = 0666,
};

/* ---- load and unload ---- */

static int __init nvr_board_init(void)
{
	int i;

	for (i = 0; i < E_COUNT; i++)
		if (entries[i].text)
			entries[i].len = strlen(entries[i].text);
	rmc_dir = proc_mkdir("rmc", NULL);
	if (!rmc_dir)
		return -ENOMEM;
	if (misc_register(&watchdog_dev)) {
		proc_remove(rmc_dir);
		return -ENODEV;
	}
	mutex_lock(&publish_lock);
	board_ready = true;
	for (i = 0; i < E_COUNT; i++)
		entry_publish(&entries[i]);
	mutex_unlock(&publish_lock);
	return 0;
}

static void __exit nvr_board_exit(void)
{
	int i;

	mutex_lock(&publish_lock);
	for (i = 0; i < E_COUNT; i++) {
		proc_remove(entries[i].pde);
		entries[i].pde = NULL;
	}
	board_ready = false;
	mutex_unlock(&publish_lock);
	misc_deregister(&watchdog_dev);
	proc_remove(rmc_dir);
}

module_init(nvr_board_init);
module_exit(nvr_board_exit);

MODULE_DESCRIPTION("Board /proc files of the emulated network video recorder");
MODULE_LICENSE("GPL");
