#include "pages/dialogs/licence_documents.h"

#include <span>
#include <string_view>

#include "common/text.h"
#include "resources/resources.h"

namespace virel {

unsigned licence_resource_id(uint32_t langid, LicenceDocument document) {
  const uint32_t primary = langid & 0x3ff;
  unsigned product = 151;
  switch (primary) {
    case 6: product = 155; break;
    case 7: product = 157; break;
    case 10: product = 159; break;
    case 12: product = (langid & 0xfc00) == 0x0c00 ? 192 : 161; break;
    case 16: product = 163; break;
    case 17: product = 198; break;
    case 19: product = 173; break;
    case 20: product = 165; break;
    case 21: product = 167; break;
    case 22: product = 153; break;
    case 25: product = 169; break;
    case 29: product = 171; break;
    default: break;
  }
  return document == LicenceDocument::product ? product : product + 1;
}

std::u16string load_licence(uint32_t langid, LicenceDocument document) {
  return load_licence_resource(licence_resource_id(langid, document));
}

std::u16string load_licence_resource(unsigned id) {
  std::span<const std::byte> bytes = resources::find(id);
  if (bytes.empty()) return u"Failed to load EULA";
  return to_wstring(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace virel
