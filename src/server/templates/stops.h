// Default stop strings of each chat template family, added to the client's own stops.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/templates/chat_template.h"

namespace zo::server {

// The client's list extended by the family's defaults (family resolved from the model id and
// the manifest's model family), each appended in order unless an equal text is already present.
// The client's entries keep their order and are never removed.
std::vector<std::string> stop_sequences(std::string_view model_id, std::optional<std::string_view> model_family,
                                        std::vector<std::string> client_stops);
// The same with the family already resolved.
std::vector<std::string> stop_sequences(ChatPromptTemplate family, std::vector<std::string> client_stops);

}  // namespace zo::server
