/*
 * Looks up texts by string id and turns them into the numeric character references that a page's
 * markup takes. The loaders pick a table through table_language and differ in what a miss gives:
 * load_localized_string tries any language and then the caller's default, while the page loaders
 * stay with the one table. The markup loader hands its text to the UTF-16 form of
 * to_html_char_refs, on which the other two forms also rest. The current language is the only
 * state shared between calls, and the page loaders never read it.
 */
#include "ui/localized_strings.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/text.h"

namespace vrui::pages {

namespace {

// Relaxed order is enough for its loads and stores: no other data is published through this value.
std::atomic<LangId> g_current_language{kLangEnglish};

constexpr char32_t kReplacement = 0xfffd;

void append_reference(std::string& out, char32_t code_point) {
  out += "&#";
  out += std::to_string(static_cast<uint32_t>(code_point));
  out += ';';
}

// An id the table lacks and an id whose text is empty both come back as "", so the loaders treat
// an empty translation as a missing one.
std::u16string table_text(const StringTables& tables, LangId table, uint32_t id) {
  const auto text = tables.find(table, id);
  return text ? std::u16string(*text) : std::u16string();
}

} // namespace

LangId current_language() noexcept { return g_current_language.load(std::memory_order_relaxed); }

void set_current_language(LangId langid) noexcept { g_current_language.store(langid, std::memory_order_relaxed); }

std::u16string load_localized_string(uint32_t id, std::u16string_view default_text, std::optional<LangId> language,
                                     const StringTables& tables) {
  const LangId langid = language.value_or(current_language());
  std::u16string text = table_text(tables, table_language(langid), id);
  if (text.empty()) {
    if (const auto any = tables.find_any(id)) text = *any;
  }
  if (text.empty()) {
    virel::log_error("failed to load string, using default {} {}", id, langid);
    return std::u16string(default_text);
  }
  virel::log_trace("loaded string {} {} {}", id, langid, virel::to_utf8(text));
  return text;
}

std::u16string load_page_string(LangId ui_language, uint32_t id, const StringTables& tables) {
  std::u16string text = table_text(tables, table_language(ui_language), id);
  virel::log_trace("Loading string {} {} {}", ui_language, id, virel::to_utf8(text));
  if (text.empty()) virel::log_error("Failed to load string resource. {} {}", id, ui_language);
  return text;
}

std::string load_page_string_html(LangId ui_language, uint32_t id, const StringTables& tables) {
  const std::u16string text = table_text(tables, table_language(ui_language), id);
  virel::log_trace("Loading string {} {} {}", ui_language, id, virel::to_utf8(text));
  if (text.empty()) {
    virel::log_error("Failed to load string resource. {} {}", id, ui_language);
    return "{}";
  }
  return to_html_char_refs(std::u16string_view(text));
}

std::string to_html_char_refs(std::u16string_view text) {
  std::string out;
  // Six units fit "&#65;" and "&#233;"; longer references such as "&#8364;" only make the string
  // grow.
  out.reserve(text.size() * 6);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // written "&#128512;".
      append_reference(out, 0x10000 + ((char32_t(unit) - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
      // Steps over the low half, which the next round would otherwise take for an unpaired
      // surrogate and follow with a U+FFFD.
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      append_reference(out, kReplacement);
    } else {
      append_reference(out, unit);
    }
  }
  return out;
}

std::string to_html_char_refs(const char16_t* text) {
  return text ? to_html_char_refs(std::u16string_view(text)) : std::string();
}

std::string to_html_char_refs(std::string_view utf8) {
  // UTF-8 to UTF-16 already turns every ill-formed sequence into U+FFFD and
  // leaves only well-formed pairs, so the wide form counts characters.
  return to_html_char_refs(std::u16string_view(virel::to_wstring(utf8)));
}

std::u16string widen_ascii(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Through unsigned char first: where char is signed, byte 0xE9 would otherwise widen to 0xFFE9
  // instead of 0x00E9.
  for (const char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

std::string_view partition_style_text(int64_t style) {
  switch (style) {
    case 0: return "MBR";
    case 1: return "GPT";
    case 2: return "RAW";
    default: return "???";
  }
}

std::vector<StringTableEntry> parse_string_table(std::string_view json) {
  std::vector<StringTableEntry> entries;
  // Ordered: of several ids listed for one element, the last one written stays.
  const nlohmann::ordered_json table = nlohmann::ordered_json::parse(json, nullptr, false);
  // The parse is told not to throw; ill-formed text yields a discarded value, which is no object
  // either, so both cases end here.
  if (!table.is_object()) {
    virel::log_error("The string table is not a JSON object: {}", json);
    return entries;
  }
  for (const auto& [element_id, names] : table.items()) {
    if (!names.is_object()) continue;
    for (const auto& [name, value] : names.items()) {
      if (name == "default") continue;
      // A value that is no integer becomes -1 and so fails the same range check as a negative id:
      // "12" in quotes is logged as -1. 4294967295 still passes, 4294967296 does not.
      const int64_t id = value.is_number_integer() ? value.get<int64_t>() : -1;
      if (id < 0 || id > int64_t{UINT32_MAX}) {
        virel::log_error("Unknown IDS {} | {}", id, element_id);
        continue;
      }
      entries.push_back({element_id, static_cast<uint32_t>(id)});
    }
  }
  return entries;
}

} // namespace vrui::pages
