#pragma once
// The licence documents that the licence dialog and the application show
// (the tool's and the driver kit's, each built into the executable in every
// language of the UI), and the application's flag that they were accepted.
//
// Threads: any.

#include <cstdint>
#include <string>

namespace virel {

enum class LicenceDocument { product, driver_kit };

// The resource number of a licence document in the language of langid (by
// its primary language; French of Canada has its own pair).
unsigned licence_resource_id(uint32_t langid, LicenceDocument document);
// The licence document's HTML; "Failed to load EULA" when the build does not
// carry it.
std::u16string load_licence(uint32_t langid, LicenceDocument document);
std::u16string load_licence_resource(unsigned id);

// What the licence dialog reads and sets of the application: whether the
// licences were accepted. The user-interface thread.
class LicenceFlag {
public:
  virtual ~LicenceFlag() = default;
  virtual bool eulas_accepted() const = 0;
  virtual void set_eulas_accepted() = 0;
};

} // namespace virel
