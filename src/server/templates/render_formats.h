// The chat formats whose layout is more than one block per message: Mistral (system prompt held
// for the next user turn), Ministral (strict alternation, system prompt folded into the last user
// turn), gpt-oss harmony (fixed system message, client system messages as developer
// instructions), Muse-Glimmer (default system message, recipients), DeepSeek (V3-class and V4
// framing of history and tool results), MiniMax M3 (fixed system and developer blocks, thinking
// marker) and Hy-MT2 (system text after the begin marker, fixed reasoning mode). Called by
// render_prompt_with_template_and_framing after its entry checks (non-empty message list).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/templates/render.h"

namespace zo::server {

std::string escape_mistral_content(std::string_view content);
std::string escape_ministral_content(std::string_view content);
std::string escape_gpt_oss_harmony_content(std::string_view content);
std::string escape_raro_viderev_content(std::string_view content);
std::string escape_deepseek_content(std::string_view content);
std::string escape_minimax_content(std::string_view content);
std::string escape_hy_v3_content(std::string_view content);

// The fixed MiniMax M3 system text: 754 bytes with thinking on, 691 with it off (the first 621
// are shared).
std::string minimax_m3_default_system_text(bool thinking);

base::Result<RenderedPrompt> render_mistral_prompt(const std::vector<MlxLmChatMessage>& messages);
base::Result<RenderedPrompt> render_ministral_prompt(const std::vector<MlxLmChatMessage>& messages);
base::Result<RenderedPrompt> render_gpt_oss_harmony_prompt(const std::vector<MlxLmChatMessage>& messages);
base::Result<RenderedPrompt> render_muse_glimmer_prompt(const std::vector<MlxLmChatMessage>& messages, bool thinking);
base::Result<RenderedPrompt> render_deepseek_prompt(const std::vector<MlxLmChatMessage>& messages, bool thinking,
                                                    bool v4_framing);
base::Result<RenderedPrompt> render_minimax_m3_prompt(const std::vector<MlxLmChatMessage>& messages, bool thinking);
base::Result<RenderedPrompt> render_hy_mt2_prompt(const std::vector<MlxLmChatMessage>& messages);

}  // namespace zo::server
