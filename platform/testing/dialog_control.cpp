#include "dialog_control.h"

#include <cstdlib>

#include "platform_testing/dialogs.h"

namespace platform_testing {

SystemLcid::SystemLcid(LCID lcid) { platform::dialog_control::injectSystemLcid(lcid); }

SystemLcid::~SystemLcid() { platform::dialog_control::injectSystemLcid(std::nullopt); }

ScriptedDialogs::ScriptedDialogs(std::string_view script)
    : trace_(std::make_shared<platform::TraceLog>("", true)),
      previous_(platform::setDialogHost(platform::dialog_control::makeScriptedHost(script, trace_))) {}

ScriptedDialogs::~ScriptedDialogs() { platform::setDialogHost(std::move(previous_)); }

std::vector<std::string> ScriptedDialogs::trace() const { return trace_->lines(); }

namespace {

const Json kNull;

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  std::optional<Json> parseWhole() {
    Json value;
    if (!parseValue(value, 0)) return std::nullopt;
    skipBlanks();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kDeepest = 64;

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool take(char c) {
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool takeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool parseValue(Json& out, int depth) {
    if (depth > kDeepest) return false;
    skipBlanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return parseObject(out, depth);
    if (c == '[') return parseArray(out, depth);
    if (c == '"') return out.kind = Json::Kind::String, parseString(out.text);
    if (takeWord("null")) return out.kind = Json::Kind::Null, true;
    if (takeWord("true")) return out.kind = Json::Kind::Bool, out.boolean = true, true;
    if (takeWord("false")) return out.kind = Json::Kind::Bool, out.boolean = false, true;
    return parseNumber(out);
  }

  bool parseNumber(Json& out) {
    const std::string rest(text_.substr(pos_, 64));
    char* end = nullptr;
    out.number = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    pos_ += static_cast<size_t>(end - rest.c_str());
    out.kind = Json::Kind::Number;
    return true;
  }

  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parseString(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          const std::string hex(text_.substr(pos_, 4));
          pos_ += 4;
          appendUtf8(out, static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16)));
          break;
        }
        default: out += escaped;
      }
    }
    return false;
  }

  bool parseArray(Json& out, int depth) {
    ++pos_;
    out.kind = Json::Kind::Array;
    if (take(']')) return true;
    do {
      Json item;
      if (!parseValue(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
    } while (take(','));
    return take(']');
  }

  bool parseObject(Json& out, int depth) {
    ++pos_;
    out.kind = Json::Kind::Object;
    if (take('}')) return true;
    do {
      skipBlanks();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !parseString(key) || !take(':')) return false;
      Json value;
      if (!parseValue(value, depth + 1)) return false;
      out.members[key] = std::move(value);
    } while (take(','));
    return take('}');
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

const Json& Json::operator[](const std::string& key) const {
  const auto found = members.find(key);
  return found == members.end() ? kNull : found->second;
}

const Json& Json::operator[](size_t index) const { return index < items.size() ? items[index] : kNull; }

std::optional<Json> parseJson(std::string_view text) { return JsonParser(text).parseWhole(); }

}  // namespace platform_testing
