#pragma once
// Entry points of the command words. Each takes the arguments after the word
// and returns the exit status.

#include "cmd/quorvance/cli.h"

namespace quorvance::cmd {

int RunServe(const Args& args);
int RunRun(const Args& args);
int RunIntentMCP(const Args& args);
int RunIntentCall(const Args& args);
int RunPair(const Args& args);
int RunQuery(const Args& args);
int RunAdmin(const Args& args);
int RunAudit(const Args& args);
int RunStatus(const Args& args);
int RunConfig(const Args& args);
int RunPolicy(const Args& args);
int RunUnlock(const Args& args);
int RunRegister(const Args& args);
int RunRequest(const Args& args);
int RunDoctor(const Args& args);
int RunUpdate(const Args& args);
int RunSealInit(const Args& args);
int RunMemory(const Args& args);
int RunPtyShell();
int RunBPF(const Args& args);
int RunK8s(const Args& args);
int RunShell(const Args& args);
int RunBridge(const Args& args);
int RunHistory(const Args& args);

}  // namespace quorvance::cmd
