/*
 * Converts a preview profile database to one JSON document and back, and loads and saves that
 * document as a bounded file. Reading runs in two stages: a small strict parser builds a tree of
 * generic values, then typed reads check each object's exact key set, types and ranges before a
 * record is built. Callers' outputs are replaced only after the whole input has passed. Saving
 * goes the other way and distrusts its own result: the text is parsed again, written to a
 * temporary file, flushed, read back and compared, and only then renamed over the target. The
 * writer emits version 3 alone, while the reader also takes versions 1 and 2 and fills in what
 * they lack. The only state shared between calls is the save hook, guarded by a mutex, and the
 * counter used in temporary names.
 */
#include "inference/cache/preview_profile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

constexpr std::string_view kSchema = "quorbelix-adaptive-preview-profile";
// The root has depth 0 and depth 8 is still accepted. The deepest value the schema needs is a
// number inside a sample, at depth 5: root, profiles, profile, samples, sample, number.
constexpr std::size_t kMaxDepth = 8;
// Containers count as values too, but object keys do not. A version 3 profile with n samples costs
// 33 + 3n values, on top of 5 for the root and its members, so raising the profile limit or the
// sample window must still fit this budget.
constexpr std::size_t kMaxValues = 8192;
// Counted in decoded bytes, for keys as well as values: 320 bytes pass and the 321st fails.
constexpr std::size_t kMaxStringBytes = 320;

// ---- parsed JSON ------------------------------------------------------------------------------

struct JsonValue {
  // The kind decides which of the members below carry meaning; the others keep their defaults.
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<std::string> keys;  // object members: keys[i] names values[i]
  std::vector<JsonValue> values;
};

bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A single-pass recursive parser for one document. It holds only a view of the text, so the text
// must outlive it, and the position and value count run on across all nested calls. Every method
// returns false on the first failure and callers pass that straight up, so the message kept is the
// one from the place that failed.
class BoundedJsonParser {
 public:
  BoundedJsonParser(std::string_view text, std::string* error) : text_(text), error_(error) {}

  // Picks the parser from the first byte after whitespace. It expects a freshly constructed value,
  // because it sets only the members that belong to the kind found. Nothing after the value is
  // examined here: for "truex" it consumes "true" and the enclosing array, object or document
  // check rejects the "x".
  bool ParseValue(JsonValue& value, std::size_t depth) {
    if (depth > kMaxDepth) return Fail("JSON nesting is too deep");
    // The count is raised before the value is read and is never lowered, so it limits the whole
    // document and not one branch of it.
    if (++values_ > kMaxValues) return Fail("JSON has too many values");
    SkipWhitespace();
    if (AtEnd()) return Fail("unexpected end of JSON");
    const char c = text_[position_];
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return ParseString(value.string);
    }
    if (c == '[') return ParseArray(value, depth);
    if (c == '{') return ParseObject(value, depth);
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(value);
    if (Consume("true")) {
      value.kind = JsonValue::Kind::kBoolean;
      value.boolean = true;
      return true;
    }
    if (Consume("false")) {
      // The boolean member is not written here; the result relies on the default of false in a
      // fresh value.
      value.kind = JsonValue::Kind::kBoolean;
      return true;
    }
    if (Consume("null")) {
      value.kind = JsonValue::Kind::kNull;
      return true;
    }
    return Fail("unsupported JSON token");
  }

  // Also reads object keys, which is why it skips whitespace and checks the opening quote itself.
  // That check is what rejects a trailing comma in an object: after the comma in {"a":1,} it meets
  // the closing brace instead of a quote.
  bool ParseString(std::string& out) {
    SkipWhitespace();
    if (AtEnd() || text_[position_] != '"') return Fail("expected a JSON string");
    ++position_;
    out.clear();
    for (;;) {
      if (AtEnd()) return Fail("unterminated JSON string");
      const char c = text_[position_++];
      if (c == '"') return true;
      // The cast matters where char is signed: without it, bytes of 0x80 and above would be
      // negative and UTF-8 text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("unescaped JSON control character");
      if (c != '\\') {
        out.push_back(c);
      } else {
        if (AtEnd()) return Fail("truncated JSON escape");
        const char e = text_[position_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return Fail("unsupported JSON escape");
        }
      }
      // Checked after every appended byte, decoded escapes included.
      if (out.size() > kMaxStringBytes) return Fail("JSON string is too long");
    }
  }

  void SkipWhitespace() {
    while (!AtEnd() && IsJsonWhitespace(text_[position_])) ++position_;
  }
  bool AtEnd() const { return position_ >= text_.size(); }

 private:
  // Advances only on a full match. Callers have already ruled out the end of the text, so the
  // substr start is in range, and a remainder shorter than the word simply compares unequal.
  bool Consume(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }

  // The error pointer may be null, in which case only the false result tells of the failure.
  bool Fail(const char* message) {
    if (error_ != nullptr) *error_ = message;
    return false;
  }

  // Entered with the position on the opening bracket. The empty array is handled first because the
  // loop demands a value after the bracket and after each comma, so "[1,]" fails when ParseValue
  // meets the closing bracket.
  bool ParseArray(JsonValue& value, std::size_t depth) {
    value.kind = JsonValue::Kind::kArray;
    ++position_;
    SkipWhitespace();
    if (!AtEnd() && text_[position_] == ']') {
      ++position_;
      return true;
    }
    for (;;) {
      value.items.emplace_back();
      // The reference to the new last item stays valid during the recursion, since the nested call
      // grows only that item's own vectors and never this one.
      if (!ParseValue(value.items.back(), depth + 1)) return false;
      SkipWhitespace();
      if (!AtEnd() && text_[position_] == ']') {
        ++position_;
        return true;
      }
      if (AtEnd() || text_[position_] != ',') return Fail("JSON array is missing a comma");
      ++position_;
    }
  }

  // Has the same shape as ParseArray, with a key and a colon before each value. The key is stored
  // just before its value is parsed, which keeps the two vectors aligned by index.
  bool ParseObject(JsonValue& value, std::size_t depth) {
    value.kind = JsonValue::Kind::kObject;
    ++position_;
    SkipWhitespace();
    if (!AtEnd() && text_[position_] == '}') {
      ++position_;
      return true;
    }
    for (;;) {
      std::string key;
      if (!ParseString(key)) return false;
      // Uniqueness is what lets HasExactlyKeys compare counts and lets Member stop at the first
      // match. The scan is quadratic in the number of keys, but each key brings a value, so the
      // value limit bounds it.
      for (const std::string& earlier : value.keys) {
        if (earlier == key) return Fail("duplicate JSON object key");
      }
      SkipWhitespace();
      if (AtEnd() || text_[position_] != ':') return Fail("JSON object is missing a colon");
      ++position_;
      value.keys.push_back(std::move(key));
      value.values.emplace_back();
      if (!ParseValue(value.values.back(), depth + 1)) return false;
      SkipWhitespace();
      if (!AtEnd() && text_[position_] == '}') {
        ++position_;
        return true;
      }
      if (AtEnd() || text_[position_] != ',') return Fail("JSON object is missing a comma");
      ++position_;
    }
  }

  // Walks the JSON number grammar by hand first, since from_chars alone would take forms that JSON
  // forbids, such as "1." with no digit after the point. Conversion then has to consume exactly
  // the span that was walked.
  bool ParseNumber(JsonValue& value) {
    const std::size_t start = position_;
    if (text_[position_] == '-') ++position_;
    if (AtEnd()) return Fail("truncated JSON number");
    const auto digit = [this] { return !AtEnd() && text_[position_] >= '0' && text_[position_] <= '9'; };
    // A leading zero ends the integer part. For "01" the number read is 0 and the "1" is left
    // over, which the enclosing check rejects as a missing comma or trailing data.
    if (text_[position_] == '0') {
      ++position_;
    } else if (digit()) {
      while (digit()) ++position_;
    } else {
      return Fail("invalid JSON number");
    }
    if (!AtEnd() && text_[position_] == '.') {
      ++position_;
      if (!digit()) return Fail("invalid JSON number fraction");
      while (digit()) ++position_;
    }
    if (!AtEnd() && (text_[position_] == 'e' || text_[position_] == 'E')) {
      ++position_;
      if (!AtEnd() && (text_[position_] == '+' || text_[position_] == '-')) ++position_;
      if (!digit()) return Fail("invalid JSON number exponent");
      while (digit()) ++position_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + position_;
    double number = 0.0;
    // from_chars ignores the locale, so a point is the decimal separator whatever the host has
    // set. A value too large for a double, such as 1e999, comes back as an error and fails the
    // parse.
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || !std::isfinite(number))
      return Fail("JSON number is out of range");
    value.kind = JsonValue::Kind::kNumber;
    value.number = number;
    return true;
  }

  std::string_view text_;
  std::string* error_;
  std::size_t position_ = 0;
  std::size_t values_ = 0;
};

// ---- typed reads ------------------------------------------------------------------------------

bool HasExactlyKeys(const JsonValue& value, std::initializer_list<std::string_view> keys) {
  // Equal counts plus every wanted key being present means there are no extra keys, given that the
  // parser refuses duplicates and the wanted list has none. After a true result, Member cannot
  // return null for a listed key, and ParseProfile dereferences on that basis.
  if (value.kind != JsonValue::Kind::kObject || value.keys.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    bool found = false;
    for (const std::string& present : value.keys) found = found || present == key;
    if (!found) return false;
  }
  return true;
}

// Returns a pointer into the object, valid only while the object lives and is not changed. A value
// that is not an object has no keys and so gives null.
const JsonValue* Member(const JsonValue& object, std::string_view key) {
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) return &object.values[i];
  }
  return nullptr;
}

bool ReadString(const JsonValue& object, std::string_view key, std::string& out) {
  const JsonValue* value = Member(object, key);
  if (value == nullptr || value->kind != JsonValue::Kind::kString) return false;
  out = value->string;
  return true;
}

// Tests the numeric value and not its spelling, so 3.0 and 3e0 both count as the whole number 3. A
// null value gives false, which lets callers pass the result of Member unchecked.
bool IsWholeNumberIn(const JsonValue* value, double low, double high) {
  return value != nullptr && value->kind == JsonValue::Kind::kNumber && std::isfinite(value->number) &&
         std::floor(value->number) == value->number && value->number >= low && value->number <= high;
}

bool ReadInt(const JsonValue& object, std::string_view key, std::int32_t& out) {
  const JsonValue* value = Member(object, key);
  // The range test must come before the cast, because converting a double outside the target
  // integer's range is undefined behaviour.
  if (!IsWholeNumberIn(value, -2147483648.0, 2147483647.0)) return false;
  out = static_cast<std::int32_t>(value->number);
  return true;
}

bool ReadUint64(const JsonValue& object, std::string_view key, std::uint64_t& out) {
  const JsonValue* value = Member(object, key);
  // Counters pass through a double, which represents every whole number exactly only up to 2^53. A
  // counter limit above that would let neighbouring values merge on reading.
  if (!IsWholeNumberIn(value, 0.0, static_cast<double>(kAdaptiveCounterLimit))) return false;
  out = static_cast<std::uint64_t>(value->number);
  return true;
}

// ---- the document -------------------------------------------------------------------------

struct IdentityString {
  // Pairs a JSON key with the identity member that holds its value. The same tables drive the
  // writer, the key check and the typed read, so one row changes all three together.
  const char* key;
  std::string PreviewProfileIdentity::*field;
};

// Every string member of the identity in file order; device_id follows provider_configuration
// and tier comes last.
constexpr IdentityString kLeadingStrings[] = {
    {"policy_version", &PreviewProfileIdentity::policy_version},
    {"plugin_build_identity", &PreviewProfileIdentity::plugin_build_identity},
    {"platform", &PreviewProfileIdentity::platform},
    {"cpu_identity", &PreviewProfileIdentity::cpu_identity},
    {"system_memory_class", &PreviewProfileIdentity::system_memory_class},
    {"operating_context_identity", &PreviewProfileIdentity::operating_context_identity},
    {"provider", &PreviewProfileIdentity::provider},
    {"provider_artifact_sha256", &PreviewProfileIdentity::provider_artifact_sha256},
    {"provider_configuration_sha256", &PreviewProfileIdentity::provider_configuration_sha256},
};
// The table sizes also feed the expected key count in ParseProfile. A new row in either table
// therefore makes files written earlier fail as having a missing field, unless it comes with a new
// version and a case for the old ones.
constexpr IdentityString kTrailingStrings[] = {
    {"device_identity", &PreviewProfileIdentity::device_identity},
    {"driver_identity", &PreviewProfileIdentity::driver_identity},
    {"device_memory_class", &PreviewProfileIdentity::device_memory_class},
    {"runtime_identity", &PreviewProfileIdentity::runtime_identity},
    {"model_identity", &PreviewProfileIdentity::model_identity},
    {"decoder_descriptor", &PreviewProfileIdentity::decoder_descriptor},
    {"precision", &PreviewProfileIdentity::precision},
    {"input_dimensions", &PreviewProfileIdentity::input_dimensions},
    {"preprocessing_identity", &PreviewProfileIdentity::preprocessing_identity},
};
// The one identity key that versions 1 and 2 do not have. ParseProfile tests for it by content in
// both the key check and the string read, and the two tests must agree.
constexpr std::string_view kOperatingContextKey = "operating_context_identity";

void WriteEscaped(std::ostream& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out << '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\b': out << "\\b"; break;
      case '\t': out << "\\t"; break;
      case '\n': out << "\\n"; break;
      case '\f': out << "\\f"; break;
      case '\r': out << "\\r"; break;
      default:
        if (byte < 0x20) {
          out << "\\u00" << kHex[byte >> 4] << kHex[byte & 0xF];
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

// Writes device_id and tier as bare numbers, matching the ReadInt calls in ParseProfile. The order
// is fixed for the output only; the reader finds members by name.
void WriteIdentity(std::ostream& out, const PreviewProfileIdentity& identity) {
  out << '{';
  bool first = true;
  const auto key = [&](std::string_view name) {
    if (!first) out << ',';
    first = false;
    WriteEscaped(out, name);
    out << ':';
  };
  for (const IdentityString& s : kLeadingStrings) {
    key(s.key);
    WriteEscaped(out, identity.*s.field);
  }
  key("device_id");
  out << identity.device_id;
  for (const IdentityString& s : kTrailingStrings) {
    key(s.key);
    WriteEscaped(out, identity.*s.field);
  }
  key("tier");
  out << static_cast<std::int32_t>(identity.tier);
  out << '}';
}

// Applies the reader's rules to a database in memory, so that a bad one is refused before any text
// is made. A limit or invariant changed here has to change in ParseProfile and
// ParsePreviewProfileDatabase as well.
bool IsWritable(const PreviewProfileDatabase& database) {
  if (database.profiles.size() > kPreviewProfileLimit) return false;
  if (database.next_use_sequence < 1 || database.next_use_sequence > kAdaptiveCounterLimit) return false;
  for (std::size_t i = 0; i < database.profiles.size(); ++i) {
    const PreviewProfileRecord& p = database.profiles[i];
    if (!ValidatePreviewProfileIdentity(p.identity, nullptr)) return false;
    if (p.samples.size() > kPreviewProfileWindow) return false;
    // Every profile's use sequence lies strictly below the database's next one: with a next value
    // of 5, the highest allowed is 4. Two profiles may hold the same sequence, as neither this
    // check nor the reader compares them with each other.
    if (p.use_sequence < 1 || p.use_sequence > kAdaptiveCounterLimit ||
        p.use_sequence >= database.next_use_sequence) {
      return false;
    }
    for (const std::uint64_t counter :
         {p.cache_hits, p.cold_starts, p.incomplete, p.memory_pressure, p.out_of_memory,
          p.accepted_sample_count, p.promotion_not_before_accepted_sample_count}) {
      if (counter > kAdaptiveCounterLimit) return false;
    }
    // The samples held are part of those ever accepted, so the total can exceed the list's size
    // but never fall below it.
    if (p.accepted_sample_count < p.samples.size()) return false;
    // Compares only with earlier profiles, which covers each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      if (database.profiles[j].identity == p.identity) return false;
    }
    for (const ComparablePreviewSample& s : p.samples) {
      if (!IsValidPreviewLatency(s.neural_latency_ms) || !IsValidPreviewHeadroom(s.headroom)) return false;
    }
  }
  return true;
}

// Turns one element of the profiles array into a record, checking the shape first, then the
// identity, samples and counters. The version must already be known to be 1 to 3. The record is
// assigned only at the end, so a failure leaves it as it was.
bool ParseProfile(const JsonValue& element, int version, PreviewProfileRecord& record, std::string* error) {
  const auto fail = [error](const char* message) {
    if (error != nullptr) *error = message;
    return false;
  };
  // Version 2 added the accepted count and the promotion floor to the profile; version 3 added the
  // operating context to the identity. Each version must have exactly its own keys, so an older
  // file carrying a newer key is refused too.
  const bool counted = version >= 2;
  const bool shaped =
      counted ? HasExactlyKeys(element, {"identity", "samples", "excluded", "events", "accepted_sample_count",
                                         "promotion_not_before_accepted_sample_count", "use_sequence"})
              : HasExactlyKeys(element, {"identity", "samples", "excluded", "events", "use_sequence"});
  if (!shaped) return fail("profile has an unknown or missing field");

  const JsonValue& identity = *Member(element, "identity");
  // The 2 stands for device_id and tier. With nine strings in each table, that makes 20 keys for
  // version 3 and 19 for the earlier ones.
  const std::size_t identity_keys =
      std::size(kLeadingStrings) + std::size(kTrailingStrings) + 2 - (version >= 3 ? 0 : 1);
  bool keys_ok = identity.kind == JsonValue::Kind::kObject && identity.keys.size() == identity_keys;
  const auto has = [&](std::string_view key) { return Member(identity, key) != nullptr; };
  if (keys_ok) {
    for (const IdentityString& s : kLeadingStrings) {
      if (s.key == kOperatingContextKey && version < 3) continue;
      keys_ok = keys_ok && has(s.key);
    }
    for (const IdentityString& s : kTrailingStrings) keys_ok = keys_ok && has(s.key);
    keys_ok = keys_ok && has("device_id") && has("tier");
  }
  if (!keys_ok) return fail("profile identity has an unknown or missing field");

  PreviewProfileIdentity parsed;
  bool typed = true;
  for (const IdentityString& s : kLeadingStrings) {
    if (s.key == kOperatingContextKey && version < 3) {
      // Older files get a fixed placeholder, set before validation so that the identity is checked
      // in its complete form. As every such profile gets the same word, it cannot make two of them
      // differ, and the duplicate check still rests on the other fields.
      parsed.operating_context_identity = "operating-unknown";
      continue;
    }
    typed = typed && ReadString(identity, s.key, parsed.*s.field);
  }
  for (const IdentityString& s : kTrailingStrings)
    typed = typed && ReadString(identity, s.key, parsed.*s.field);
  std::int32_t tier = 0;
  typed = typed && ReadInt(identity, "device_id", parsed.device_id) && ReadInt(identity, "tier", tier);
  if (!typed) return fail("profile identity field has the wrong JSON type");
  // ReadInt has bounded the tier only to 32 bits; this function does not itself compare it with
  // the enumerators before handing the identity to validation.
  parsed.tier = static_cast<PreviewTier>(tier);
  if (!ValidatePreviewProfileIdentity(parsed, error)) return false;

  const JsonValue* samples = Member(element, "samples");
  if (samples->kind != JsonValue::Kind::kArray || samples->items.size() > kPreviewProfileWindow) {
    return fail("profile samples are missing or exceed the rolling bound");
  }
  PreviewProfileRecord out;
  out.identity = std::move(parsed);
  for (const JsonValue& sample : samples->items) {
    if (!HasExactlyKeys(sample, {"neural_latency_ms", "headroom"}))
      return fail("profile sample has an unknown or missing field");
    const JsonValue* latency = Member(sample, "neural_latency_ms");
    const JsonValue* headroom = Member(sample, "headroom");
    if (latency->kind != JsonValue::Kind::kNumber || headroom->kind != JsonValue::Kind::kNumber ||
        !IsValidPreviewLatency(latency->number) || !IsValidPreviewHeadroom(headroom->number)) {
      return fail("profile sample is invalid");
    }
    out.samples.push_back({latency->number, headroom->number});
  }
  if (!counted) {
    // Version 1 kept no total, so the samples present are taken as all that were accepted: a
    // profile with 12 samples starts at 12. A floor of 0 sets no extra demand on promotion.
    out.accepted_sample_count = out.samples.size();
    out.promotion_not_before_accepted_sample_count = 0;
  } else if (!ReadUint64(element, "accepted_sample_count", out.accepted_sample_count) ||
             out.accepted_sample_count < out.samples.size() ||
             !ReadUint64(element, "promotion_not_before_accepted_sample_count",
                         out.promotion_not_before_accepted_sample_count)) {
    return fail("profile accepted sample count is invalid");
  }
  const JsonValue& excluded = *Member(element, "excluded");
  if (!HasExactlyKeys(excluded, {"cache_hits", "cold_starts", "incomplete"}) ||
      !ReadUint64(excluded, "cache_hits", out.cache_hits) ||
      !ReadUint64(excluded, "cold_starts", out.cold_starts) ||
      !ReadUint64(excluded, "incomplete", out.incomplete)) {
    return fail("profile exclusion counters are invalid");
  }
  const JsonValue& events = *Member(element, "events");
  if (!HasExactlyKeys(events, {"memory_pressure", "out_of_memory"}) ||
      !ReadUint64(events, "memory_pressure", out.memory_pressure) ||
      !ReadUint64(events, "out_of_memory", out.out_of_memory)) {
    return fail("profile event counters are invalid");
  }
  if (!ReadUint64(element, "use_sequence", out.use_sequence)) return fail("profile use sequence is invalid");
  record = std::move(out);
  return true;
}

// ---- files ------------------------------------------------------------------------------------

std::mutex& HookMutex() {
  // Allocated on the heap and never deleted here, so no destructor runs at exit and a save during
  // shutdown can still take the lock. The hook below is held the same way.
  static std::mutex* mutex = NeverDestroyed(new std::mutex);
  return *mutex;
}
std::function<bool(PreviewProfileSaveStep)>& Hook() {
  static auto* hook = NeverDestroyed(new std::function<bool(PreviewProfileSaveStep)>);
  return *hook;
}

// Reports an absent file through the missing flag with an Ok status, leaving the text as it was,
// so callers must test the flag before using the text. An empty file is not missing: it gives Ok
// and empty text, which the parser then refuses.
Status ReadBounded(const std::filesystem::path& path, std::string& text, bool& missing) {
  missing = false;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Tested before the error code, because a path that does not exist may set that code as well and
  // would otherwise be reported as a failure. The status call follows symbolic links, so a link to
  // nothing also counts as missing.
  if (status.type() == std::filesystem::file_type::not_found) {
    missing = true;
    return Status::Ok();
  }
  if (ec) return Status::Error(StatusCode::kInternal, "Cannot inspect the adaptive profile file");
  if (status.type() != std::filesystem::file_type::regular) {
    return Status::Error(StatusCode::kInvalidArgument, "Adaptive profile path is not a regular file");
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Status::Error(StatusCode::kInternal, "Cannot measure the adaptive profile file");
  // Checked before the buffer is sized, so an oversized file costs no memory.
  if (size > kPreviewProfileFileByteLimit) {
    return Status::Error(StatusCode::kInvalidArgument, "Adaptive profile file exceeds its byte limit");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(StatusCode::kInternal, "Cannot open the adaptive profile file");
  text.assign(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // A file that became shorter after it was measured gives fewer bytes than asked for and is
  // refused instead of being padded with zeros.
  if (!in || in.gcount() != static_cast<std::streamsize>(size)) {
    return Status::Error(StatusCode::kInternal, "Cannot read the adaptive profile file");
  }
  return Status::Ok();
}

// One write may take only part of the data, so the loop drops what was taken and goes on: if 600
// of 1000 bytes are accepted, the next call offers the remaining 400. An interrupted call is
// simply repeated.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool ReplaceAtomically(const std::filesystem::path& from, const std::filesystem::path& to) {
  // POSIX rename replaces an existing target in one step, so anyone opening the path finds either
  // the old file or the new one. It works only within one file system.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

// An empty string means refusal, either because the database breaks a rule or because the text is
// over the byte limit that the reader enforces. Valid output is never empty, so callers can test
// for that alone.
std::string SerializePreviewProfileDatabase(const PreviewProfileDatabase& database) {
  if (!IsWritable(database)) return {};
  std::ostringstream out;
  // The global locale could otherwise add digit grouping or a decimal comma, and the result would
  // not be JSON.
  out.imbue(std::locale::classic());
  // Seventeen significant digits are enough for any double to read back as the same value, at the
  // price of longer text: 0.1 comes out as 0.10000000000000001.
  out.precision(17);
  out << "{\"schema\":";
  WriteEscaped(out, kSchema);
  // The version is fixed here, while the accepted range is in ParsePreviewProfileDatabase and the
  // differences between versions are in ParseProfile; a new version touches all three.
  out << ",\"version\":3,\"next_use_sequence\":" << database.next_use_sequence << ",\"profiles\":[";
  for (std::size_t i = 0; i < database.profiles.size(); ++i) {
    const PreviewProfileRecord& p = database.profiles[i];
    if (i > 0) out << ',';
    out << "{\"identity\":";
    WriteIdentity(out, p.identity);
    out << ",\"samples\":[";
    for (std::size_t j = 0; j < p.samples.size(); ++j) {
      if (j > 0) out << ',';
      out << "{\"neural_latency_ms\":" << p.samples[j].neural_latency_ms
          << ",\"headroom\":" << p.samples[j].headroom << '}';
    }
    out << "],\"excluded\":{\"cache_hits\":" << p.cache_hits << ",\"cold_starts\":" << p.cold_starts
        << ",\"incomplete\":" << p.incomplete << "},\"events\":{\"memory_pressure\":" << p.memory_pressure
        << ",\"out_of_memory\":" << p.out_of_memory
        << "},\"accepted_sample_count\":" << p.accepted_sample_count
        << ",\"promotion_not_before_accepted_sample_count\":" << p.promotion_not_before_accepted_sample_count
        << ",\"use_sequence\":" << p.use_sequence << '}';
  }
  out << "]}";
  std::string text = std::move(out).str();
  if (text.size() > kPreviewProfileFileByteLimit) return {};
  return text;
}

// Builds the result in a local database and moves it out last, so on failure the caller's database
// is unchanged. The error text is optional and is cleared at the start.
bool ParsePreviewProfileDatabase(std::string_view text, PreviewProfileDatabase& database,
                                 std::string* error) {
  if (error != nullptr) error->clear();
  const auto fail = [error](const char* message) {
    if (error != nullptr) *error = message;
    return false;
  };
  if (text.empty() || text.size() > kPreviewProfileFileByteLimit) {
    return fail("adaptive preview profile JSON is empty or too large");
  }
  BoundedJsonParser parser(text, error);
  JsonValue root;
  parser.SkipWhitespace();
  if (!parser.ParseValue(root, 0)) return false;
  parser.SkipWhitespace();
  if (!parser.AtEnd()) return fail("trailing JSON data");
  if (!HasExactlyKeys(root, {"schema", "version", "next_use_sequence", "profiles"})) {
    return fail("adaptive preview profile has an unknown or missing field");
  }
  std::string schema;
  const JsonValue* version_value = Member(root, "version");
  PreviewProfileDatabase parsed;
  // The version has to be proved a whole number from 1 to 3 here, before it is cast and used to
  // choose the key sets.
  if (!ReadString(root, "schema", schema) || schema != kSchema || !IsWholeNumberIn(version_value, 1.0, 3.0) ||
      !ReadUint64(root, "next_use_sequence", parsed.next_use_sequence) || parsed.next_use_sequence == 0) {
    return fail("adaptive preview profile schema or version is invalid");
  }
  const int version = static_cast<int>(version_value->number);
  const JsonValue* profiles = Member(root, "profiles");
  if (profiles->kind != JsonValue::Kind::kArray || profiles->items.size() > kPreviewProfileLimit) {
    return fail("adaptive preview profile count exceeds its bound");
  }
  std::uint64_t largest = 0;
  for (const JsonValue& element : profiles->items) {
    PreviewProfileRecord record;
    if (!ParseProfile(element, version, record, error)) return false;
    if (record.use_sequence == 0) return fail("adaptive preview profile use sequence must be positive");
    for (const PreviewProfileRecord& earlier : parsed.profiles) {
      if (earlier.identity == record.identity)
        return fail("adaptive preview profile contains a duplicate identity");
    }
    largest = std::max(largest, record.use_sequence);
    parsed.profiles.push_back(std::move(record));
  }
  // Keeps the next sequence unused, so that a profile stamped with it ranks after all the stored
  // ones. With no profiles, any positive value will do.
  if (!parsed.profiles.empty() && largest >= parsed.next_use_sequence) {
    return fail("adaptive preview next-use sequence must exceed all profiles");
  }
  database = std::move(parsed);
  return true;
}

// A missing file counts as a fresh start: the database is reset to its defaults and the status is
// Ok. After any error the database keeps its earlier content, so the caller must look at the
// status to tell the cases apart.
Status LoadPreviewProfileDatabaseFile(const std::filesystem::path& path, PreviewProfileDatabase& database) {
  std::string text;
  bool missing = false;
  Status read = ReadBounded(path, text, missing);
  if (!read.ok()) return read;
  if (missing) {
    database = PreviewProfileDatabase{};
    return Status::Ok();
  }
  std::string error;
  if (!ParsePreviewProfileDatabase(text, database, &error)) {
    return Status::Error(StatusCode::kInvalidArgument, "Adaptive profile file is invalid: " + error);
  }
  return Status::Ok();
}

// Until the final rename the target file is not touched, so a failure at any earlier step leaves
// the previous profile in place. Each failure after the temporary file is created also removes
// that file.
Status SavePreviewProfileDatabaseFile(const std::filesystem::path& path,
                                      const PreviewProfileDatabase& database) {
  std::function<bool(PreviewProfileSaveStep)> hook;
  {
    // The hook is copied under the lock and called outside it. One save thus uses the same hook
    // throughout, and a hook may install another without a deadlock.
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  // With no hook set every step is allowed. A hook that returns false makes the step fail as if
  // the system call had, which is how tests reach each error path.
  const auto step = [&hook](PreviewProfileSaveStep s) { return !hook || hook(s); };
  const std::string text = SerializePreviewProfileDatabase(database);
  if (text.empty())
    return Status::Error(StatusCode::kInvalidArgument,
                         "Adaptive profile database cannot be serialized safely");
  {
    // Proves that the reader accepts the text before anything on disk changes, directories
    // included.
    PreviewProfileDatabase check;
    std::string error;
    if (!ParsePreviewProfileDatabase(text, check, &error)) {
      return Status::Error(StatusCode::kInvalidArgument,
                           "Adaptive profile serialization failed validation: " + error);
    }
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // The hook is asked after the directories have been made, so a refusal here still leaves them
    // behind. A path without a parent skips this step altogether.
    if (ec || !step(PreviewProfileSaveStep::kCreateDirectory)) {
      return Status::Error(StatusCode::kInternal, "Cannot create the adaptive profile directory");
    }
  }
  static std::atomic<std::uint64_t> counter{0};
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::filesystem::path temporary = path;
  // The suffix joins process id, clock and counter, as in ".tmp.4321.987654321.0". The counter
  // separates threads that read the same clock value. Appending to the target's own path keeps
  // both files in one directory, as the rename needs.
  temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(now_ns) + "." +
               std::to_string(counter.fetch_add(1));
  const auto remove_temporary = [&temporary] {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  };
  remove_temporary();
  const int fd = step(PreviewProfileSaveStep::kCreateTemporary)
                     ? ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                     : -1;
  if (fd < 0) return Status::Error(StatusCode::kInternal, "Cannot create the temporary profile file");
  bool written = step(PreviewProfileSaveStep::kWrite) && WriteAll(fd, text);
  // The flush has to come before the rename; otherwise a crash could leave the new name pointing
  // at data that never reached the disk.
  written = written && step(PreviewProfileSaveStep::kSync) && ::fsync(fd) == 0;
  // Close stands on the left so that it runs even when the write or flush has failed, and its own
  // error also counts as a failed write.
  written = (::close(fd) == 0) && written;
  if (!written) {
    remove_temporary();
    return Status::Error(StatusCode::kInternal, "Cannot write and flush the adaptive profile file");
  }
  std::string back;
  bool missing = false;
  Status read = step(PreviewProfileSaveStep::kReadBack)
                    ? ReadBounded(temporary, back, missing)
                    : Status::Error(StatusCode::kInternal, "Cannot read the adaptive profile file");
  if (!read.ok()) {
    remove_temporary();
    return read;
  }
  // A temporary file that has vanished gives an Ok status with the missing flag set, so the flag
  // needs its own test beside the byte comparison.
  if (missing || back != text) {
    remove_temporary();
    return Status::Error(StatusCode::kInternal, "Temporary adaptive profile verification failed");
  }
  {
    PreviewProfileDatabase check;
    if (!ParsePreviewProfileDatabase(back, check, nullptr)) {
      remove_temporary();
      return Status::Error(StatusCode::kInternal, "Temporary adaptive profile parsing failed");
    }
  }
  if (!step(PreviewProfileSaveStep::kRename) || !ReplaceAtomically(temporary, path)) {
    remove_temporary();
    return Status::Error(StatusCode::kInternal, "Cannot atomically replace the adaptive profile file");
  }
  // The new file is already in place, so the hook's answer is ignored and cannot turn the save
  // into a failure.
  step(PreviewProfileSaveStep::kDone);
  return Status::Ok();
}

// Passing an empty function removes the hook. A save already under way keeps the copy it took at
// its start, so the change reaches only saves that begin later.
void SetPreviewProfileSaveHookForTesting(std::function<bool(PreviewProfileSaveStep)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace quorbelix::inference
