#include "model/provider/transform/prepare.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "model/provider/transform/tool_text.h"

namespace oru::model::provider::transform {

namespace {

using standard::Content;
using standard::Message;

constexpr size_t kMaxToolIDChars = 64;

// Each step works on the caller-free copy made once by PrepareMessages.

void normalizeNilContent(std::vector<Message>& messages) {
  for (Message& m : messages) {
    if (m.content.empty()) m.content.push_back(standard::NewTextContent(""));
  }
}

void sanitizeAssistantControlTokens(std::vector<Message>& messages) {
  for (Message& m : messages) {
    if (m.role != standard::kRoleAssistant) continue;
    for (Content& c : m.content) {
      if (c.text) {
        c.text->text = StripControlTokens(c.text->text);
      } else if (c.reasoning) {
        c.reasoning->summary = StripControlTokens(c.reasoning->summary);
      }
    }
  }
}

std::string Placeholder(std::string_view kind) {
  return "[" + std::string(kind) + " attached (input not supported by current model)]";
}

void downgradeContentModalities(std::vector<Content>& contents,
                                const standard::ModelCapabilities& caps) {
  for (Content& c : contents) {
    if (c.type == standard::kContentToolResult && c.tool_result) {
      downgradeContentModalities(c.tool_result->content, caps);
      continue;
    }
    bool supported = true;
    std::string text;
    if (c.type == standard::kContentImage) {
      supported = caps.image_input;
      text = std::string(kImagePlaceholder);
    } else if (c.type == standard::kContentAudio) {
      supported = caps.audio_input;
      text = Placeholder("Audio");
    } else if (c.type == standard::kContentVideo) {
      supported = caps.video_input;
      text = Placeholder("Video");
    } else if (c.type == standard::kContentFile) {
      if (c.file && c.file->mime_type == "application/pdf") {
        supported = caps.pdf_input;
        text = Placeholder("PDF");
      } else {
        supported = caps.file_input;
        text = Placeholder("File");
      }
    }
    if (!supported) c = standard::NewTextContent(std::move(text));
  }
}

void downgradeUnsupportedModalities(std::vector<Message>& messages,
                                    const standard::ModelCapabilities& caps) {
  for (Message& m : messages) downgradeContentModalities(m.content, caps);
}

// Whether an opaque reasoning state belongs to the provider and may be replayed as it is.
bool KeepReasoningState(const base::RawJson& state, const std::string& provider_id) {
  if (state.Empty()) return true;
  auto parsed = base::ParseJsonStrict(state.Bytes());
  if (!parsed || !parsed->is_object()) return true;  // not ours to judge: left as it is
  auto it = parsed->find("provider");
  return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == provider_id;
}

void adaptHistoricalReasoning(std::vector<Message>& messages, const standard::Model& model) {
  const bool reasoning_model = model.capabilities.reasoning;
  const std::string& provider_id = model.ref.provider_id.String();
  for (Message& m : messages) {
    std::vector<Content> out;
    out.reserve(m.content.size());
    for (Content& c : m.content) {
      if (c.type != standard::kContentReasoning || !c.reasoning) {
        out.push_back(std::move(c));
        continue;
      }
      if (reasoning_model && KeepReasoningState(c.reasoning->opaque_state, provider_id)) {
        out.push_back(std::move(c));
        continue;
      }
      if (c.reasoning->summary.empty()) continue;
      out.push_back(
          standard::NewTextContent(std::string(kHistoricalReasoningPrefix) + c.reasoning->summary));
    }
    m.content = std::move(out);
  }
}

bool IsAnthropic(const standard::Model& model) {
  return model.ref.provider_id.String() == "anthropic" ||
         model.protocol_id.String().find("anthropic") != std::string::npos;
}

void normalizeToolCallIDsInPlace(std::vector<Message>& messages, const standard::Model& model) {
  if (!IsAnthropic(model)) return;
  for (Message& m : messages) {
    for (Content& c : m.content) {
      if (c.type == standard::kContentToolCall && c.tool_call) {
        c.tool_call->id = sanitizeAnthropicToolID(c.tool_call->id);
      } else if (c.type == standard::kContentToolResult && c.tool_result) {
        c.tool_result->tool_call_id = sanitizeAnthropicToolID(c.tool_result->tool_call_id);
      }
    }
  }
}

// Whether the steps above leave c as it is; false wherever that is not plain.
bool leftAsIs(const Content& c, bool anthropic, bool assistant) {
  if (c.reasoning || c.type == standard::kContentReasoning || c.type == standard::kContentImage ||
      c.type == standard::kContentAudio || c.type == standard::kContentVideo ||
      c.type == standard::kContentFile)
    return false;
  if (assistant && c.text && c.text->text.find("<|") != std::string::npos) return false;
  if (anthropic && c.tool_call && sanitizeAnthropicToolID(c.tool_call->id) != c.tool_call->id)
    return false;
  if (c.tool_result) {
    if (anthropic &&
        sanitizeAnthropicToolID(c.tool_result->tool_call_id) != c.tool_result->tool_call_id)
      return false;
    for (const Content& inner : c.tool_result->content)
      if (!leftAsIs(inner, anthropic, false)) return false;
  }
  return true;
}

bool leftAsIs(const Message& m, bool anthropic) {
  if (m.content.empty()) return false;
  const bool assistant = m.role == standard::kRoleAssistant;
  for (const Content& c : m.content)
    if (!leftAsIs(c, anthropic, assistant)) return false;
  return true;
}

}  // namespace

base::Result<void> VisitPreparedMessages(
    const std::vector<Message>& messages, const standard::Model& model,
    const std::function<base::Result<void>(const Message&)>& visit) {
  const bool anthropic = IsAnthropic(model);
  for (const Message& m : messages) {
    if (leftAsIs(m, anthropic)) {
      ORU_TRY(visit(m));
      continue;
    }
    ORU_TRY(visit(PrepareMessages({m}, model).front()));
  }
  return base::Ok();
}

std::vector<Message> PrepareMessages(const std::vector<Message>& messages,
                                     const standard::Model& model) {
  std::vector<Message> out = messages;
  normalizeNilContent(out);
  sanitizeAssistantControlTokens(out);
  downgradeUnsupportedModalities(out, model.capabilities);
  adaptHistoricalReasoning(out, model);
  normalizeToolCallIDsInPlace(out, model);
  return out;
}

std::vector<Message> NormalizeToolCallIDs(const std::vector<Message>& messages,
                                          const standard::Model& model) {
  std::vector<Message> out = messages;
  normalizeToolCallIDsInPlace(out, model);
  return out;
}

std::string sanitizeAnthropicToolID(std::string_view id) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < id.size() && chars < kMaxToolIDChars; ++chars) {
    size_t width = 1;
    base::DecodeRune(id, i, &width);
    unsigned char b = static_cast<unsigned char>(id[i]);
    bool keep = width == 1 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                               (b >= '0' && b <= '9') || b == '_' || b == '-');
    out.push_back(keep ? static_cast<char>(b) : '_');
    i += width;
  }
  if (out.empty()) return "call_default";
  return out;
}

}  // namespace oru::model::provider::transform
