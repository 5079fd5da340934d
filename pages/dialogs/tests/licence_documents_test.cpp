/*
 * Checks, from one table of language IDs, that each picks the expected pair of licence resources
 * and that the loaded documents are in the matching language. Every row goes through the ID lookup
 * first and then through loading, so a right number with the wrong text behind it still fails. The
 * last check covers an ID without a resource, which gives a message in place of a document.
 */
#include "pages/dialogs/licence_documents.h"

#include <string>

#include <gtest/gtest.h>

#include "common/text.h"

namespace virel {
namespace {

TEST(LicenceTest, ResourceByLanguage) {
  struct Case {
    uint32_t langid;
    unsigned product, driver_kit;
    const char* lang; // the document's html lang
    const char* product_title;
    const char* kit_title;
  };
  // 3084 and 1036 are both French but expect different documents, so the region counts. 1029
  // expects the same pair as English (151, 152), which covers the fallback for a language without
  // its own licence.
  const Case cases[] = {
      {3084, 192, 193, "fr-CA", "Licence de dxq", "Licence de la trousse de pilotes"},
      {1036, 161, 162, "fr", "Licence de dxq", "Licence du kit de pilotes"},
      {1041, 198, 199, "ja", "dxq ライセンス", "ドライバー キット ライセンス"},
      {9, 151, 152, "en", "dxq licence", "Driver kit licence"},
      {1029, 151, 152, "en", "dxq licence", "Driver kit licence"},
      {1031, 157, 158, "de", "dxq-Lizenz", "Lizenz des Treiberkits"},
      {2070, 153, 154, "pt", "Licença do dxq", "Licença do kit de drivers"},
      {1053, 171, 172, "sv", "dxq-licens", "Licens för drivrutinspaketet"},
      {1049, 169, 170, "ru", "Лицензия dxq", "Лицензия пакета драйверов"},
      {1045, 167, 168, "pl", "Licencja dxq", "Licencja zestawu sterowników"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.langid);
    EXPECT_EQ(licence_resource_id(c.langid, LicenceDocument::product), c.product);
    EXPECT_EQ(licence_resource_id(c.langid, LicenceDocument::driver_kit), c.driver_kit);
    const std::string product = to_utf8(load_licence(c.langid, LicenceDocument::product));
    const std::string kit = to_utf8(load_licence(c.langid, LicenceDocument::driver_kit));
    EXPECT_NE(product.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos);
    EXPECT_NE(product.find(std::string("<title>") + c.product_title + "</title>"), std::string::npos) << product;
    EXPECT_NE(kit.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos);
    EXPECT_NE(kit.find(std::string("<title>") + c.kit_title + "</title>"), std::string::npos) << kit;
    // The kit's licence keeps its notice that the terms are the kit's own.
    EXPECT_NE(kit.find("<p class=\"kit-notice\">"), std::string::npos);
    // A translated licence says it in its own language.
    if (std::string(c.lang) != "en") {
      // The language attribute and title alone would pass with an English body under them, so a
      // phrase of the English text must be absent too.
      EXPECT_EQ(product.find("licensed, not sold"), std::string::npos);
      EXPECT_EQ(kit.find("without warranty"), std::string::npos);
    }
  }
  // 150 is the font; 149 is no resource at all.
  EXPECT_EQ(load_licence_resource(149), u"Failed to load EULA");
}

} // namespace
} // namespace virel
