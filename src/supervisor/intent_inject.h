#pragma once
// The intent plane on the agent's side: the tool server and guidance handed
// to a claude agent, or the staged extension handed to a pi agent.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::supervisor {

// {"mcpServers":{"quorvance-intent":{"args":["intent-mcp","--broker","http://<addr>"],"command":"<self>"}}}
std::string IntentMCPInlineConfig(const std::string& broker_addr, const std::string& self_exe);
// Stages the pi extension in the temporary directory; its path.
base::Result<std::string> WritePiIntentExtension();
// The agent's command line with the intent tools added for claude and pi;
// other programs run unchanged. Each note goes to log as one line.
std::vector<std::string> InjectIntentMCP(const std::vector<std::string>& argv, const std::string& broker_addr,
                                         const std::function<void(const std::string&)>& log);

}  // namespace quorvance::supervisor
