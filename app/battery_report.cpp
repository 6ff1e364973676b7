#include "app/battery_report.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/json_fields.hpp"
#include "platform/strict_json.hpp"
#include "platform/text.hpp"
#include "shell/storage/file_ops.hpp"

namespace kalvora {

using plat::json_optional;
using plat::json_or_null;
using plat::json_record;
using plat::json_u32;
using plat::json_u64;

namespace {

using Json = nlohmann::json;

// The system's report of a long-used battery runs to a few megabytes.
constexpr std::size_t kMaxReportXmlBytes = 64 * 1024 * 1024;

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) { return plat::trim_space(s); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  const std::size_t units = b.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto lo = static_cast<unsigned char>(b[2 * i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(b[2 * i + (little ? 1 : 0)]);
    return static_cast<char16_t>(lo | (hi << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

bool valid_date(std::string_view t) {
  if (t.size() < 10) return false;
  auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(i)) return false;
  }
  if (t[4] != '-' || t[7] != '-') return false;
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  return month >= 1 && month <= 12;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

nlohmann::ordered_json report_json(const Report& r) {
  nlohmann::ordered_json j;
  j["createdAt"] = r.created_at;
  j["batteries"] = r.batteries;
  j["designMwh"] = json_or_null(r.design_mwh);
  j["fullMwh"] = json_or_null(r.full_mwh);
  j["cycles"] = json_or_null(r.cycles);
  auto pts = nlohmann::ordered_json::array();
  for (const auto& p : r.points) {
    nlohmann::ordered_json e;
    e["date"] = p.date;
    e["fullMwh"] = p.full_mwh;
    e["designMwh"] = p.design_mwh;
    pts.push_back(std::move(e));
  }
  j["points"] = std::move(pts);
  return j;
}

std::optional<ReportPoint> point_from_json(const Json& e) {
  const auto fields = json_record<3>(e, {"date", "fullMwh", "designMwh"});
  if (!fields) return std::nullopt;
  const auto [date, full, design] = *fields;
  if (!date || !full || !design || !date->is_string()) return std::nullopt;
  auto fv = json_u64(*full);
  auto dv = json_u64(*design);
  if (!fv || !dv) return std::nullopt;
  return ReportPoint{date->get<std::string>(), *fv, *dv};
}

}  // namespace

std::string report_to_json(const Report& r) {
  return report_json(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string report_to_pretty(const Report& r) { return tolvik::pretty_json(report_json(r)); }

std::optional<std::string> write_report_json(const std::filesystem::path& path, const Report& r) {
  return tolvik::write_file_atomic(path, report_to_pretty(r));
}

std::optional<Report> parse_report_json(std::string_view bytes) {
  auto doc = plat::parse_json_strict(tolvik::strip_bom(bytes));
  if (!doc) return std::nullopt;
  const auto fields = json_record<6>(*doc, {"createdAt", "batteries", "designMwh", "fullMwh", "cycles", "points"});
  if (!fields) return std::nullopt;
  const auto [created, batteries, design, full, cycles, points] = *fields;
  if (!created || !batteries || !points || !points->is_array()) return std::nullopt;
  Report r;
  auto c = json_u64(*created);
  auto b = json_u32(*batteries);
  if (!c || !b) return std::nullopt;
  r.created_at = *c;
  r.batteries = *b;
  if (!json_optional(design, json_u64, r.design_mwh) || !json_optional(full, json_u64, r.full_mwh) ||
      !json_optional(cycles, json_u32, r.cycles)) {
    return std::nullopt;
  }
  for (const auto& e : *points) {
    auto p = point_from_json(e);
    if (!p) return std::nullopt;
    r.points.push_back(std::move(*p));
  }
  return r;
}

std::optional<Report> read_report_json(const std::filesystem::path& path) {
  const tolvik::FileBytes f = tolvik::read_file_bytes(path);
  if (f.status != tolvik::ReadStatus::Loaded) return std::nullopt;
  return parse_report_json(f.bytes);
}

std::string decode_report_bytes(std::string_view bytes) {
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes.substr(2), true);
    if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes.substr(2), false);
  }
  return plat::utf8_lossy(tolvik::strip_bom(bytes), plat::InvalidUtf8::MaximalPart);
}

std::optional<std::uint64_t> parse_capacity(std::string_view text) {
  const auto v = plat::parse_unsigned_decimal(trim(text));
  if (!v || *v < 1 || *v > 4294967294u) return std::nullopt;
  return v;
}

namespace {

// The field names any Battery or HistoryEntry is asked for; nothing else of an element is kept.
enum Field : std::uint8_t {
  kDesignCapacity,
  kFullChargeCapacity,
  kCycleCount,
  kLocalStartDate,
  kStartDate,
  kLocalEndDate,
  kEndDate,
  kFieldCount
};
constexpr std::string_view kFieldNames[kFieldCount] = {
    "DesignCapacity", "FullChargeCapacity", "CycleCount", "LocalStartDate", "StartDate", "LocalEndDate", "EndDate"};

// The NUL-terminated name z equals b ignoring ASCII case.
bool iequals_z(const xmlChar* z, std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char x = z[i], y = static_cast<unsigned char>(b[i]);
    if (x == 0) return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return z[b.size()] == 0;
}

// The field a name stands for, ignoring ASCII case; kFieldCount for any other name. Most names
// of a report are none of ours: the first letters point to the one candidate, and the exact
// spelling is tried before the comparison that ignores case.
Field field_of(const xmlChar* name) {
  if (!name || !name[0]) return kFieldCount;
  Field f = kFieldCount;
  switch (name[0] | 0x20) {
    case 'd': f = kDesignCapacity; break;
    case 'f': f = kFullChargeCapacity; break;
    case 'c': f = kCycleCount; break;
    case 's': f = kStartDate; break;
    case 'e': f = kEndDate; break;
    case 'l':
      for (int i = 1; i < 5; ++i) {
        if (!name[i]) return kFieldCount;
      }
      f = (name[5] | 0x20) == 'e' ? kLocalEndDate : kLocalStartDate;
      break;
    default: return kFieldCount;
  }
  const std::string_view want = kFieldNames[f];
  std::size_t i = 0;
  while (i < want.size() && name[i] == static_cast<unsigned char>(want[i])) ++i;
  if (i == want.size()) return name[i] == 0 ? f : kFieldCount;
  return iequals_z(name, want) ? f : kFieldCount;
}

std::string_view view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// One field value: borrowed from the parser's current node, or owned once the reader moves on.
class FieldValue {
 public:
  bool present() const { return present_; }
  std::string_view text() const { return owned_ ? std::string_view(copy_) : borrowed_; }
  void borrow(std::string_view v) {
    present_ = true;
    owned_ = false;
    borrowed_ = v;
  }
  void own(std::string v) {
    present_ = true;
    owned_ = true;
    copy_ = std::move(v);
  }
  void keep() {
    if (present_ && !owned_) own(std::string(borrowed_));
  }
  void clear() { present_ = owned_ = false; }

 private:
  bool present_ = false;
  bool owned_ = false;
  std::string_view borrowed_;
  std::string copy_;
};

// What the report reader keeps of one element, per field: the first attribute of that name, and
// the first child element of that name with the text of its first child node when that is text.
class ElementFields {
 public:
  void set_attribute(Field f, xmlAttrPtr a) {
    if (attribute_[f].present()) return;
    const xmlNode* c = a->children;
    if (c && !c->next && c->type == XML_TEXT_NODE && c->content) {
      attribute_[f].borrow(view(c->content));
      return;
    }
    xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
    attribute_[f].own(v ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  // True for the first child of this name.
  bool see_child(Field f) {
    if (child_seen_[f]) return false;
    child_seen_[f] = true;
    return true;
  }
  void set_child_text(Field f, std::string_view text) { child_text_[f].own(std::string(text)); }
  // Copies what still points into the parser, before the reader moves past the element's start.
  void keep() {
    for (auto& a : attribute_) a.keep();
  }
  void clear() {
    for (auto& a : attribute_) a.clear();
    for (auto& c : child_text_) c.clear();
    child_seen_.fill(false);
  }

  // The first of the fields present as an attribute, or as a child element with text; the first
  // one present wins even when its text is unusable later.
  std::optional<std::string_view> field_text(std::initializer_list<Field> names) const {
    for (Field f : names) {
      if (attribute_[f].present()) return attribute_[f].text();
      if (child_seen_[f] && child_text_[f].present()) return child_text_[f].text();
    }
    return std::nullopt;
  }

 private:
  std::array<FieldValue, kFieldCount> attribute_;
  std::array<bool, kFieldCount> child_seen_{};
  std::array<FieldValue, kFieldCount> child_text_;
};

// Whether the prolog holds a document type declaration. Only white space, comments and
// processing instructions may stand before one, so a look at them finds it before the parser
// would read (and define) anything in it.
bool has_doctype(std::string_view t) {
  std::size_t i = 0;
  for (;;) {
    while (i < t.size() && is_ws(static_cast<unsigned char>(t[i]))) ++i;
    const bool comment = t.compare(i, 4, "<!--") == 0;
    if (comment || t.compare(i, 2, "<?") == 0) {
      const auto end = t.find(comment ? "-->" : "?>", i + (comment ? 4 : 2));
      if (end == std::string_view::npos) return false;
      i = end + (comment ? 3 : 2);
      continue;
    }
    return t.compare(i, 9, "<!DOCTYPE") == 0;
  }
}

// The condensed totals, fed one Battery or HistoryEntry at a time as each one closes.
class ReportTotals {
 public:
  void add_battery(const ElementFields& e) {
    if (batteries_ < std::numeric_limits<std::uint32_t>::max()) ++batteries_;
    auto value = [&](Field name) {
      auto t = e.field_text({name});
      return t ? parse_capacity(*t).value_or(0) : 0;
    };
    design_ = add_saturating(design_, value(kDesignCapacity));
    full_ = add_saturating(full_, value(kFullChargeCapacity));
    cycles_ = add_saturating(cycles_, value(kCycleCount));
  }

  // order: where the entry starts in the document; of two usable entries of one month the later
  // one wins, also when an entry nested in another closes first.
  void add_history_entry(const ElementFields& e, std::uint64_t order) {
    auto date = e.field_text({kLocalStartDate, kStartDate, kLocalEndDate, kEndDate});
    if (!date) return;
    const std::string_view d = trim(*date);
    if (!valid_date(d)) return;
    char key_text[10];
    std::memcpy(key_text, d.data(), 7);
    std::memcpy(key_text + 7, "-01", 3);
    const std::string_view key(key_text, 10);
    auto f = e.field_text({kFullChargeCapacity});
    auto g = e.field_text({kDesignCapacity});
    const std::uint64_t fv = f ? parse_capacity(*f).value_or(0) : 0;
    const std::uint64_t gv = g ? parse_capacity(*g).value_or(0) : 0;
    if (fv == 0 || gv == 0) return;
    // Entries come month after month: the month of the last entry is looked at first.
    auto it = last_ != by_month_.end() && last_->first == key ? last_ : by_month_.find(key);
    const bool fresh = it == by_month_.end();
    if (fresh) it = by_month_.emplace(std::string(key), Slot{points_.size(), order}).first;
    last_ = it;
    if (fresh) {
      points_.push_back({it->first, fv, gv});
    } else if (order > it->second.order) {
      it->second.order = order;
      points_[it->second.index].full_mwh = fv;
      points_[it->second.index].design_mwh = gv;
    }
  }

  CondenseResult result() && {
    CondenseResult out;
    std::stable_sort(points_.begin(), points_.end(),
                     [](const ReportPoint& a, const ReportPoint& b) { return a.date < b.date; });
    if (points_.size() > kMaxReportPoints) points_.erase(points_.begin(), points_.end() - kMaxReportPoints);
    if (batteries_ == 0 && points_.empty()) {
      out.error_key = "app.error.noBatteryInReport";
      return out;
    }
    Report r;
    r.batteries = batteries_;
    if (design_) r.design_mwh = design_;
    if (full_) r.full_mwh = full_;
    // Each count fits 32 bits, their sum need not: hold it at the largest value.
    if (cycles_) {
      r.cycles =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles_, std::numeric_limits<std::uint32_t>::max()));
    }
    r.points = std::move(points_);
    out.report = std::move(r);
    return out;
  }

 private:
  struct Slot {
    std::size_t index;
    std::uint64_t order;
  };
  std::uint32_t batteries_ = 0;
  std::uint64_t design_ = 0, full_ = 0, cycles_ = 0;
  std::vector<ReportPoint> points_;
  std::map<std::string, Slot, std::less<>> by_month_;
  std::map<std::string, Slot, std::less<>>::iterator last_ = by_month_.end();
};

// A Battery or HistoryEntry whose end has not been read yet.
struct OpenElement {
  int depth = 0;
  bool battery = false;
  std::uint64_t order = 0;
  ElementFields fields;
};

// Reads the document once, front to back, keeping only the open Battery and HistoryEntry
// elements: a report of ten years costs no tree. False when it is not well-formed.
bool read_report_elements(std::string_view text, ReportTotals& totals) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // No network, no DTD loading, no entity substitution; the prolog check refuses a DOCTYPE.
  xmlTextReaderPtr reader =
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  if (!reader) return false;
  std::vector<OpenElement> open;
  OpenElement current;
  std::vector<char> batteries_at;  // whether the latest element at each depth is "Batteries"
  int pending_depth = -1;          // a field child of open.back() waits for its first node
  Field pending_field = kFieldCount;
  std::uint64_t order = 0;
  int rc = 0;
  auto finish = [&](const OpenElement& e) {
    if (e.battery) totals.add_battery(e.fields);
    else totals.add_history_entry(e.fields, e.order);
  };
  while ((rc = xmlTextReaderRead(reader)) == 1) {
    const int type = xmlTextReaderNodeType(reader);
    const bool structure =
        type == XML_READER_TYPE_ELEMENT || type == XML_READER_TYPE_END_ELEMENT || type == XML_READER_TYPE_DOCUMENT_TYPE;
    // Text between the elements matters only as the first node of a field's element.
    if (!structure && pending_depth < 0) continue;
    const int depth = xmlTextReaderDepth(reader);
    if (pending_depth >= 0) {
      const bool text_node = type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                             type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
      if (depth == pending_depth + 1 && text_node) {
        open.back().fields.set_child_text(pending_field, view(xmlTextReaderConstValue(reader)));
      }
      pending_depth = -1;
    }
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      rc = -1;
      break;
    }
    if (type == XML_READER_TYPE_END_ELEMENT) {
      if (!open.empty() && open.back().depth == depth) {
        finish(open.back());
        open.pop_back();
      }
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT || depth < 0) continue;
    const xmlChar* local = xmlTextReaderConstLocalName(reader);
    const std::string_view name = view(local);
    const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
    if (!open.empty() && open.back().depth == depth - 1) {
      // Only the first child of a name counts, whatever its content.
      const Field f = field_of(local);
      if (f != kFieldCount && open.back().fields.see_child(f)) {
        if (!empty) {
          pending_depth = depth;
          pending_field = f;
        }
      }
    }
    const bool in_batteries =
        depth > 0 && static_cast<std::size_t>(depth - 1) < batteries_at.size() && batteries_at[depth - 1];
    if ((name == "Battery" && in_batteries) || name == "HistoryEntry") {
      // One element reused for every candidate start: most are empty and end right here.
      OpenElement& e = current;
      e.depth = depth;
      e.battery = name == "Battery";
      e.order = order++;
      e.fields.clear();
      const xmlNode* node = xmlTextReaderCurrentNode(reader);
      for (xmlAttrPtr a = node ? node->properties : nullptr; a; a = a->next) {
        const Field f = field_of(a->name);
        if (f != kFieldCount) e.fields.set_attribute(f, a);
      }
      if (empty) {
        finish(e);
      } else {
        e.fields.keep();
        open.push_back(e);
      }
    }
    if (!empty) {
      const auto at = static_cast<std::size_t>(depth);
      if (batteries_at.size() <= at) batteries_at.resize(at + 1);
      batteries_at[at] = name == "Batteries";
    }
  }
  xmlFreeTextReader(reader);
  return rc == 0;
}

}  // namespace

CondenseResult condense_report_text(std::string text) {
  // The declaration may name an encoding (UTF-16) that no longer holds for the decoded text.
  std::size_t start = 0;
  while (start < text.size() && is_ws(static_cast<unsigned char>(text[start]))) ++start;
  if (text.compare(start, 5, "<?xml") == 0) {
    const auto end = text.find("?>", start);
    if (end != std::string::npos) start = end + 2;
  }
  const std::string_view body = std::string_view(text).substr(start);

  ReportTotals totals;
  if (has_doctype(body) || !read_report_elements(body, totals)) {
    CondenseResult unreadable;
    unreadable.error_key = "app.error.reportUnreadable";
    return unreadable;
  }
  return std::move(totals).result();
}

Report make_sample_report(const BatterySnapshot& snapshot, std::chrono::year_month_day today, std::uint64_t now) {
  const std::uint64_t D = snapshot.design_mwh.value_or(52400);
  const double F = static_cast<double>(snapshot.full_mwh.value_or(48200));
  const double X = static_cast<double>(static_cast<std::uint64_t>(0.99 * static_cast<double>(D)));
  const std::chrono::year_month base = today.year() / today.month();
  Report r;
  r.created_at = now;
  r.batteries = 1;
  r.design_mwh = D;
  r.full_mwh = static_cast<std::uint64_t>(F);
  for (int i = 0; i < 24; ++i) {
    const std::chrono::year_month ym = base - std::chrono::months{23 - i};
    const double full = (static_cast<double>(i) / 23.0) * (F - X) + X + 90.0 * ((7 * i) % 5);
    r.points.push_back({fmt::format("{:04}-{:02}-01", static_cast<int>(ym.year()), static_cast<unsigned>(ym.month())),
                        full <= 0 ? 0 : static_cast<std::uint64_t>(full), D});
  }
  return r;
}

ReportOutcome build_battery_report(const std::optional<BatterySnapshot>& snapshot,
                                   const std::filesystem::path& data_dir, SampleMode mode, const ReportEnv& env) {
  ReportOutcome out;
  auto fail = [&](const std::string& key) {
    out.error = env.text.translate(key);
    return out;
  };
  auto fail_with = [&](const std::string& key, const std::string& error) {
    out.error = env.text.translate_with(key, {{"error", error}});
    return out;
  };

  if (is_sample(mode)) {
    env.clock.sleep(env.timing.sample_delay);
    if (!snapshot) return fail("app.error.noSampleYet");
    Report r = make_sample_report(*snapshot, env.clock.local_today(), env.clock.unix_secs());
    (void)write_report_json(data_dir / "report-sample.json", r);
    out.report = std::move(r);
    return out;
  }

  const std::filesystem::path xml_path = data_dir / "report.xml";
  std::error_code ec;
  std::filesystem::remove(xml_path, ec);
  if (ec) {
    // An old report.xml left in place would be read back as this run's report.
    return fail_with("app.error.powercfgFailed", ec.message());
  }

  std::string spawn_error;
  std::unique_ptr<ChildProcess> child =
      env.spawn({env.program.string(), "/batteryreport", "/xml", "/output", xml_path.string()}, spawn_error);
  if (!child) return fail_with("app.error.powercfgStart", spawn_error);

  const auto started = env.clock.steady_now();
  int exit_code = 0;
  for (;;) {
    const ChildPoll p = child->poll();
    if (p.state == ChildState::Exited) {
      exit_code = p.exit_code;
      break;
    }
    if (p.state == ChildState::Failed) return fail_with("app.error.powercfgFailed", p.error);
    if (env.clock.steady_now() - started > env.timing.limit) {
      child->kill_and_wait();
      return fail("app.error.reportTimeout");
    }
    env.clock.sleep(env.timing.poll_interval);
  }

  const tolvik::FileBytes f = tolvik::read_file_bytes(xml_path, kMaxReportXmlBytes);
  if (f.status != tolvik::ReadStatus::Loaded) {
    return fail(exit_code != 0 ? "app.error.reportUnavailable" : "app.error.reportNotSaved");
  }
  CondenseResult c = condense_report_text(decode_report_bytes(f.bytes));
  if (!c.report) return fail(c.error_key);
  c.report->created_at = env.clock.unix_secs();
  (void)write_report_json(data_dir / "report.json", *c.report);
  out.report = std::move(c.report);
  return out;
}

}  // namespace kalvora
