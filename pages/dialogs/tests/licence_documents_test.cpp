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
  };
  for (const Case& c : {Case{3084, 192, 193, "fr-CA"}, Case{1036, 161, 162, "fr"}, Case{1041, 198, 199, "ja"},
                        Case{9, 151, 152, "en"}, Case{1029, 151, 152, "en"}, Case{1031, 157, 158, "de"},
                        Case{2070, 153, 154, "pt"}, Case{1053, 171, 172, "sv"}}) {
    SCOPED_TRACE(c.langid);
    EXPECT_EQ(licence_resource_id(c.langid, LicenceDocument::product), c.product);
    EXPECT_EQ(licence_resource_id(c.langid, LicenceDocument::driver_kit), c.driver_kit);
    const std::string product = to_utf8(load_licence(c.langid, LicenceDocument::product));
    const std::string kit = to_utf8(load_licence(c.langid, LicenceDocument::driver_kit));
    EXPECT_NE(product.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos);
    EXPECT_NE(product.find("<title>dxq licence</title>"), std::string::npos);
    EXPECT_NE(kit.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos);
    EXPECT_NE(kit.find("<title>Driver kit licence</title>"), std::string::npos);
  }
  // 150 is the font; 149 is no resource at all.
  EXPECT_EQ(load_licence_resource(149), u"Failed to load EULA");
}

} // namespace
} // namespace virel
