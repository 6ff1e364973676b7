#include "app/battery_report.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "app/json_fields.hpp"
#include "platform/strict_json.hpp"
#include "shell/storage/file_ops.hpp"

namespace kalvora {
namespace {

using Json = nlohmann::json;

// The system's report of a long-used battery runs to a few megabytes.
constexpr std::size_t kMaxReportXmlBytes = 64 * 1024 * 1024;

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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

std::string decode_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (j >= n || static_cast<unsigned char>(b[j]) < min || static_cast<unsigned char>(b[j]) > max) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      // The lead byte and the valid part of its sequence become one replacement character.
      append_utf8(out, kReplacement);
      i = j;
      continue;
    }
    out.append(b.data() + i, static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(len);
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
  return decode_utf8(tolvik::strip_bom(bytes));
}

std::optional<std::string> field_text(const ElementFields& element, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    for (const auto& [attr, value] : element.attributes) {
      if (iequals(attr, name)) return value;
    }
    for (const auto& [child, text] : element.children) {
      if (!iequals(child, name)) continue;
      if (text) return text;
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_capacity(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v < 1 || v > 4294967294u) return std::nullopt;
  return v;
}

namespace {

// The field names any Battery or HistoryEntry is asked for; nothing else of an element is kept.
constexpr std::string_view kFieldNames[] = {"DesignCapacity", "FullChargeCapacity", "CycleCount", "LocalStartDate",
                                            "StartDate",      "LocalEndDate",       "EndDate"};

bool wanted(std::string_view name) {
  return std::any_of(std::begin(kFieldNames), std::end(kFieldNames), [&](std::string_view n) { return iequals(n, name); });
}

std::string_view view(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

std::string attribute_value(xmlAttrPtr a) {
  const xmlNode* c = a->children;
  if (c && !c->next && c->type == XML_TEXT_NODE && c->content) return reinterpret_cast<const char*>(c->content);
  xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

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
    auto value = [&](const std::vector<std::string>& name) {
      auto t = field_text(e, name);
      return t ? parse_capacity(*t).value_or(0) : 0;
    };
    design_ = add_saturating(design_, value(kDesign));
    full_ = add_saturating(full_, value(kFull));
    cycles_ = add_saturating(cycles_, value(kCycles));
  }

  // order: where the entry starts in the document; of two usable entries of one month the later
  // one wins, also when an entry nested in another closes first.
  void add_history_entry(const ElementFields& e, std::uint64_t order) {
    auto date = field_text(e, kDates);
    if (!date) return;
    const std::string_view d = trim(*date);
    if (!valid_date(d)) return;
    std::string key = std::string(d.substr(0, 7)) + "-01";
    auto f = field_text(e, kFull);
    auto g = field_text(e, kDesign);
    const std::uint64_t fv = f ? parse_capacity(*f).value_or(0) : 0;
    const std::uint64_t gv = g ? parse_capacity(*g).value_or(0) : 0;
    if (fv == 0 || gv == 0) return;
    auto [it, fresh] = by_month_.try_emplace(key, Slot{points_.size(), order});
    if (fresh) {
      points_.push_back({std::move(key), fv, gv});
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
      r.cycles = static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles_, std::numeric_limits<std::uint32_t>::max()));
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
  inline static const std::vector<std::string> kDesign{"DesignCapacity"}, kFull{"FullChargeCapacity"},
      kCycles{"CycleCount"}, kDates{"LocalStartDate", "StartDate", "LocalEndDate", "EndDate"};

  std::uint32_t batteries_ = 0;
  std::uint64_t design_ = 0, full_ = 0, cycles_ = 0;
  std::vector<ReportPoint> points_;
  std::map<std::string, Slot> by_month_;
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
bool read_report_elements(const std::string& text, ReportTotals& totals) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // No network, no DTD loading, no entity substitution; the prolog check refuses a DOCTYPE.
  xmlTextReaderPtr reader = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  if (!reader) return false;
  std::vector<OpenElement> open;
  std::vector<char> batteries_at;  // whether the latest element at each depth is "Batteries"
  int pending_depth = -1;          // a wanted child of open.back() waits for its first node
  std::uint64_t order = 0;
  int rc = 0;
  auto finish = [&](const OpenElement& e) {
    if (e.battery) totals.add_battery(e.fields);
    else totals.add_history_entry(e.fields, e.order);
  };
  while ((rc = xmlTextReaderRead(reader)) == 1) {
    const int type = xmlTextReaderNodeType(reader);
    const int depth = xmlTextReaderDepth(reader);
    if (pending_depth >= 0) {
      const bool text_node = type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                             type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
      if (depth == pending_depth + 1 && text_node) {
        open.back().fields.children.back().second = std::string(view(xmlTextReaderConstValue(reader)));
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
    const std::string_view name = view(xmlTextReaderConstLocalName(reader));
    const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
    if (!open.empty() && open.back().depth == depth - 1 && wanted(name)) {
      auto& children = open.back().fields.children;
      // Only the first child of a name counts, whatever its content.
      const bool seen = std::any_of(children.begin(), children.end(), [&](const auto& c) { return iequals(c.first, name); });
      if (!seen) {
        children.emplace_back(std::string(name), std::nullopt);
        if (!empty) pending_depth = depth;
      }
    }
    const bool in_batteries = depth > 0 && static_cast<std::size_t>(depth - 1) < batteries_at.size() && batteries_at[depth - 1];
    if ((name == "Battery" && in_batteries) || name == "HistoryEntry") {
      OpenElement e{depth, name == "Battery", order++, {}};
      const xmlNode* node = xmlTextReaderCurrentNode(reader);
      for (xmlAttrPtr a = node ? node->properties : nullptr; a; a = a->next) {
        if (wanted(view(a->name))) e.fields.attributes.emplace_back(std::string(view(a->name)), attribute_value(a));
      }
      if (empty) finish(e);
      else open.push_back(std::move(e));
    }
    if (!empty) {
      if (batteries_at.size() <= static_cast<std::size_t>(depth)) batteries_at.resize(static_cast<std::size_t>(depth) + 1);
      batteries_at[static_cast<std::size_t>(depth)] = name == "Batteries";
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
  text.erase(0, start);

  ReportTotals totals;
  if (has_doctype(text) || !read_report_elements(text, totals)) {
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

ReportOutcome build_battery_report(const std::optional<BatterySnapshot>& snapshot, const std::filesystem::path& data_dir,
                                   SampleMode mode, const ReportEnv& env) {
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
