// SPDX-License-Identifier: GPL-2.0
/*
 * A NOR-style flash chip in RAM for the emulated recorder, for kernels built
 * without a RAM test device (Debian's armmp kernel has none).
 *
 * One MTD device of total_size KiB with erase blocks of erase_size KiB,
 * byte-writable (type MTD_RAM, writesize 1), all 0xff when loaded. An erase
 * fills whole blocks with 0xff and refuses a start or length off the block
 * boundary with EINVAL; a write copies the bytes. Unlocking is not supported
 * (EOPNOTSUPP) and no block is ever bad, as on a RAM test device.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/sizes.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

static unsigned long total_size = 4096;
module_param(total_size, ulong, 0444);
MODULE_PARM_DESC(total_size, "size of the chip in KiB");

static unsigned long erase_size = 128;
module_param(erase_size, ulong, 0444);
MODULE_PARM_DESC(erase_size, "size of an erase block in KiB");

static struct mtd_info *nor_mtd;
static u8 *nor_mem;

static int nor_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	if (mtd_mod_by_eb(instr->addr, mtd) || mtd_mod_by_eb(instr->len, mtd))
		return -EINVAL;
	memset(nor_mem + instr->addr, 0xff, instr->len);
	return 0;
}

/* The MTD core has checked that the range lies on the chip. */
static int nor_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	memcpy(buf, nor_mem + from, len);
	*retlen = len;
	return 0;
}

static int nor_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	memcpy(nor_mem + to, buf, len);
	*retlen = len;
	return 0;
}

static int __init nor_init(void)
{
	u64 size = (u64)total_size * 1024;
	u32 block = erase_size * 1024;
	int ret;

	if (!size || !block || (block & (block - 1)) || (size & (block - 1)) || size > SZ_256M)
		return -EINVAL;
	nor_mem = vmalloc(size);
	if (!nor_mem)
		return -ENOMEM;
	memset(nor_mem, 0xff, size);
	nor_mtd = kzalloc(sizeof(*nor_mtd), GFP_KERNEL);
	if (!nor_mtd) {
		vfree(nor_mem);
		return -ENOMEM;
	}
	nor_mtd->name = "nvr norsim";
	nor_mtd->type = MTD_RAM;
	nor_mtd->flags = MTD_CAP_RAM;
	nor_mtd->size = size;
	nor_mtd->erasesize = block;
	nor_mtd->writesize = 1;
	nor_mtd->writebufsize = 1;
	nor_mtd->owner = THIS_MODULE;
	nor_mtd->_erase = nor_erase;
	nor_mtd->_read = nor_read;
	nor_mtd->_write = nor_write;
	ret = mtd_device_register(nor_mtd, NULL, 0);
	if (ret) {
		kfree(nor_mtd);
		vfree(nor_mem);
	}
	return ret;
}

static void __exit nor_exit(void)
{
	mtd_device_unregister(nor_mtd);
	kfree(nor_mtd);
	vfree(nor_mem);
}

module_init(nor_init);
module_exit(nor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("NOR-style flash in RAM of the emulated recorder");
