#include "platform/strict_json.hpp"

#include <utility>
#include <vector>

namespace plat {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxDepth = kMaxJsonDepth;

// Builds the value in one pass, as the parser's own DOM builder does, and refuses a repeated key
// or a deep nest the moment it is read. (The parser's callback interface rescans an array after
// each of its objects, which makes a long array of objects quadratic.)
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    auto [it, fresh] = object.get_ref<Json::object_t&>().try_emplace(std::move(k));
    if (!fresh) return refuse("duplicate key \"" + it->first + "\"");
    slot_ = &it->second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(e.what());
  }

  const std::string& fault() const { return fault_; }

 private:
  // Where the next value goes: the root, the slot its key made, or the end of an array.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& arr = parent.get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  template <typename T>
  bool put(T&& v) {
    place(Json(std::forward<T>(v)));
    return true;
  }
  bool open(Json::value_t kind) {
    if (stack_.size() >= kMaxDepth) return refuse("nested too deeply");
    stack_.push_back(place(Json(kind)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool refuse(std::string why) {
    if (fault_.empty()) fault_ = std::move(why);
    return false;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string fault_;
};

}  // namespace

bool nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The parser would skip it quietly; a mark left after the caller's strip is a second one.
    return fail(std::string("parse error: unexpected byte-order mark"));
  }
  Json value;
  StrictBuilder builder(value);
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return fail(builder.fault().empty() ? std::string("parse error") : builder.fault());
  return value;
}

}  // namespace plat
