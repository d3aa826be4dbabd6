#pragma once
// The process sets that keep some terminals away from ambient adoption: the
// helpers of break-glass admin terminals (admin-exempt) and of coding-agent
// terminals, whose agent already runs under the `run` supervisor
// (wrapper-governed). A process counts when it or one of its 23 nearest
// ancestors is in the set. Process-wide, in memory only.

#include <cstdint>
#include <string_view>

namespace quorvance::terminal {

// Ancestors looked at, the process itself included.
inline constexpr int kExemptWalk = 24;

void MarkAdminExempt(int64_t pid);
void ClearAdminExempt(int64_t pid);
bool IsAdminExempt(int64_t pid);

void MarkWrapperGoverned(int64_t pid);
void ClearWrapperGoverned(int64_t pid);
bool IsWrapperGoverned(int64_t pid);

// Either set holds pid or a near ancestor: the ambient sweeper's exemption.
bool IsTerminalExempt(int64_t pid);

// The parent pid from /proc/<pid>/stat, taken after the last ")" of the
// command name; 0 on any failure.
int64_t ProcPPID(int64_t pid);
// The same from a stat line's text.
int64_t ParseStatPPID(std::string_view stat);

}  // namespace quorvance::terminal
