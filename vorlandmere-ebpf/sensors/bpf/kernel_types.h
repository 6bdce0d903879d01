// The few kernel structure fields the sensor programs read. Offsets here are
// placeholders: every access is relocated at load time against the running
// kernel's BTF (preserve_access_index), so the object does not depend on the
// headers or BTF of the machine that built it.
#pragma once

#include <linux/types.h>

struct qstr {
    const unsigned char *name;
} __attribute__((preserve_access_index));

struct super_block {
    unsigned int s_dev;
    unsigned long s_magic;
} __attribute__((preserve_access_index));

struct inode {
    unsigned short i_mode;
    struct super_block *i_sb;
    unsigned long i_ino;
    unsigned int i_nlink;
} __attribute__((preserve_access_index));

struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
    struct inode *d_inode;
    struct super_block *d_sb;
} __attribute__((preserve_access_index));

struct path {
    struct dentry *dentry;
} __attribute__((preserve_access_index));

struct file {
    struct path f_path;
    struct inode *f_inode;
} __attribute__((preserve_access_index));

struct mm_struct {
    unsigned long arg_start;
    unsigned long arg_end;
    struct file *exe_file;
} __attribute__((preserve_access_index));

struct fdtable {
    unsigned int max_fds;
    struct file **fd;
} __attribute__((preserve_access_index));

struct files_struct {
    struct fdtable *fdt;
} __attribute__((preserve_access_index));

struct ns_common {
    unsigned int inum;
} __attribute__((preserve_access_index));

struct pid_namespace {
    struct ns_common ns;
} __attribute__((preserve_access_index));

struct upid {
    int nr;
    struct pid_namespace *ns;
} __attribute__((preserve_access_index));

struct pid {
    unsigned int level;
    struct upid numbers[1];
} __attribute__((preserve_access_index));

struct task_struct {
    struct task_struct *real_parent;
    int tgid;
    struct mm_struct *mm;
    struct files_struct *files;
    struct pid *thread_pid;
} __attribute__((preserve_access_index));

struct trace_event_raw_sched_process_exec {
    __u32 __data_loc_filename;
    int pid;
    int old_pid;
} __attribute__((preserve_access_index));

struct trace_event_raw_module_load {
    unsigned int taints;
    __u32 __data_loc_name;
} __attribute__((preserve_access_index));

struct trace_event_raw_sys_enter {
    long id;
    unsigned long args[6];
} __attribute__((preserve_access_index));
