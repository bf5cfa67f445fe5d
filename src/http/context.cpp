/*
 * Drives one request through its handler chain and gives handlers the means to read the body and
 * write the reply. Next moves a shared index along the chain, and Abort pushes that index past the
 * end. The bind helpers parse the body and return failures as values. The reply helpers set the
 * content type before the status goes out, then write the body and record a failed write in the
 * error list.
 */
#include "http/context.h"

namespace tarnwick::http {

namespace {
// Must exceed the length of any chain so that the loop in Next ends. Increments after an abort
// only raise the index, so IsAborted stays true.
constexpr int kAbortIndex = 1 << 20;
}

Context::Context(Request& r, ResponseWriter& writer, core::Context c)
    : req(r), w(writer), ctx(std::move(c)) {}

void Context::Next() {
  if (!chain_) return;
  ++index_;
  // A handler may call Next itself to run code after the later ones. With three handlers, the
  // first one's nested call leaves the index at 3, then the outer loop steps it to 4 and ends, so
  // none runs twice.
  while (index_ < static_cast<int>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::Set(const std::string& key, std::string value) { keys_[key] = std::move(value); }

std::string Context::Get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? std::string() : it->second;
}

void Context::AddError(std::string text) { errors_.push_back(std::move(text)); }

void Context::JSON(int status, const core::OrderedJson& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (!w.Write(core::EncodeJSON(body))) AddError("write reply: connection closed");
}

void Context::JSON(int status, const core::Json& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (!w.Write(core::EncodeJSON(body))) AddError("write reply: connection closed");
}

void Context::String(int status, std::string_view content_type, std::string_view body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  if (!w.Write(body)) AddError("write reply: connection closed");
}

void Context::StringOwned(int status, std::string_view content_type, std::string body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  if (!w.WriteOwned(std::move(body))) AddError("write reply: connection closed");
}

void Context::Status(int status) { w.WriteHeader(status); }

core::Result<core::Json> Context::BindJSON() const {
  auto text = req.BodyText();
  if (!text) return std::unexpected(text.error());
  return core::ParseJSON(*text, core::kMaxRequestJSONDepth);
}

core::Result<core::OrderedJson> Context::BindOrderedJSON() const {
  auto text = req.BodyText();
  if (!text) return std::unexpected(text.error());
  return core::ParseOrderedJSON(*text, core::kMaxRequestJSONDepth);
}

core::Result<core::Json> Context::BindJSONObject() const {
  auto body = BindJSON();
  if (!body) return body;
  if (!body->is_object()) return core::Fail("request body must be a JSON object", std::string(core::kInvalid));
  return body;
}

// An empty result means the 400 reply has already been written, so the caller must not write
// another. The chain is not aborted here.
std::optional<core::Json> Context::BindJSONObjectOr400() {
  auto body = BindJSONObject();
  if (!body) {
    JSON(400, ErrorBody(body.error().message));
    return std::nullopt;
  }
  return std::move(*body);
}

core::OrderedJson ErrorBody(std::string_view text) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = false;
  j["error"] = std::string(text);
  return j;
}

core::Result<std::string> StringField(const core::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return core::Fail("json: field \"" + std::string(key) + "\" must be a string", std::string(core::kInvalid));
  }
  return it->get<std::string>();
}

}  // namespace tarnwick::http
