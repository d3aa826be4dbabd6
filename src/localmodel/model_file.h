#pragma once
// The coding agent's model file, "<home>/.pi/agent/models.json": the model
// servers the agent may use. The daemon writes one provider entry per
// terminal that uses a local or shimmed server and one shared entry
// ("ollama") for detached runs. The file belongs to the agent and may hold
// providers and members the operator wrote; those are kept as they are.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::localmodel {

// The provider entry of detached runs against the local server; never
// removed by a terminal.
inline constexpr const char* kSharedProvider = "ollama";

// "<home>/.pi/agent/models.json".
std::string ModelsFilePath(std::string_view home);

// Stores (replacing) the provider's entry: the base URL, the placeholder key
// "ollama", the interface "openai-completions" and the one model. A file
// that does not decode is left untouched and the call fails; otherwise the
// file is written whole through "<name>.tmp" and a rename, mode 0644.
base::Status WriteOllamaModelsJSONAt(const std::string& home, std::string_view provider, std::string_view model,
                                     std::string_view base_url);

// Drops the provider's entry; the shared entry, an empty name, an absent
// provider and an unreadable file leave the file as it is.
void RemoveOllamaProvider(const std::string& home, std::string_view provider);

}  // namespace quorvance::localmodel
