/* What the kernel object refuses every watched process whatever its
 * credentials: the capabilities that change the whole host or reach other
 * users' objects. One list for both sides: the kernel object
 * (bpf/lsm.bpf.c, C) expands it into its capable hook, the daemon names
 * the capability of each refusal with it. Plain C preprocessor only: the
 * BPF compiler includes this file too.
 *
 * None of these is needed by what an agent does within its own tree:
 * signals, ptrace, priority and limits of its own processes need
 * CAP_KILL, CAP_SYS_PTRACE, CAP_SYS_NICE and CAP_SYS_RESOURCE, which stay.
 * Checks the kernel marks as not audited (a probe such as whether kernel
 * addresses may be shown) are refused without an event.
 *
 * QV_HOST_CAPS(X) calls X(number, name, reason) once per capability. */
#ifndef QUORVANCE_ENFORCER_LINUX_HOST_CAPS_H
#define QUORVANCE_ENFORCER_LINUX_HOST_CAPS_H

#define QV_HOST_CAPS(X)                                                                          \
  X(12, "CAP_NET_ADMIN", "the host's interfaces, addresses, routes and firewall")              \
  X(15, "CAP_IPC_OWNER", "other users' SysV IPC objects past their modes")                     \
  X(16, "CAP_SYS_MODULE", "unloading kernel modules")                                         \
  X(17, "CAP_SYS_RAWIO", "I/O ports, raw device commands and hardware registers")              \
  X(20, "CAP_SYS_PACCT", "turning process accounting on or off for the host")                  \
  X(22, "CAP_SYS_BOOT", "rebooting, powering off, the Ctrl-Alt-Del key")                      \
  X(25, "CAP_SYS_TIME", "the host's clocks")                                                   \
  X(26, "CAP_SYS_TTY_CONFIG", "hanging up terminals (vhangup), console keymaps")               \
  X(30, "CAP_AUDIT_CONTROL", "the kernel's audit rules and state")                             \
  X(32, "CAP_MAC_OVERRIDE", "passing the mandatory access control of the host")                \
  X(33, "CAP_MAC_ADMIN", "the mandatory access control policy of the host")                    \
  X(34, "CAP_SYSLOG", "the kernel log (reading, clearing, console level)")                     \
  X(35, "CAP_WAKE_ALARM", "alarms that wake the suspended host")                               \
  X(36, "CAP_BLOCK_SUSPEND", "keeping the host from suspending")                               \
  X(37, "CAP_AUDIT_READ", "the host's audit stream, every user's records in it")

/* CAP_SYS_ADMIN covers too much that an agent's own work needs: it is
 * refused only in the calls that change the whole host or reach other
 * processes' files: fanotify's content and permission classes and its
 * mount and filesystem marks (every process's opens, held or refused),
 * quota administration, the kernel's cached path names, and keys and
 * keyrings that only an administrator may change (other users' keys, the
 * host's key caches).
 * QV_HOST_CALLS(X) calls X(code, name, x86-64 number, i386 number). */
#define QV_CAP_SYS_ADMIN 21
#define QV_HOST_CALLS(X)               \
  X(1, "sethostname", 170, 74)         \
  X(2, "setdomainname", 171, 121)      \
  X(3, "swapon", 167, 87)              \
  X(4, "swapoff", 168, 115)            \
  X(5, "fanotify_init", 300, 338)      \
  X(6, "fanotify_mark", 301, 339)      \
  X(7, "quotactl", 179, 131)           \
  X(8, "quotactl_fd", 443, 443)        \
  X(9, "lookup_dcookie", 212, 253)      \
  X(10, "keyctl", 250, 288)

/* CAP_SETUID is refused only inside keyctl, where it reaches another
 * user's persistent keyring (KEYCTL_GET_PERSISTENT). */
#define QV_CAP_SETUID 7
#define QV_CALL_KEYCTL 10

#endif
