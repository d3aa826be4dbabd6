/* The folders the kernel object leaves open to watched agents: any file
 * under one may be opened, written, renamed or deleted without a check,
 * trust, rule or prompt. One list for both sides: the kernel object
 * (bpf/lsm.bpf.c, C) expands it into its prefix test, and the daemon and
 * the command line name these folders when a file rule can never fire.
 * Plain C preprocessor only: the BPF compiler includes this file too.
 *
 * QV_OPEN_FOLDERS(X) calls X once per folder with a string literal that
 * ends in a slash. */
#ifndef QUORVANCE_ENFORCER_OPEN_FOLDERS_H
#define QUORVANCE_ENFORCER_OPEN_FOLDERS_H

#define QV_OPEN_FOLDERS(X) X("/tmp/") X("/var/tmp/")

#endif
