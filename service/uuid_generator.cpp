#include "service/uuid_generator.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace virel {

std::string generate_uuid() {
  // random_generator reads the operating system's random source itself, so
  // a generator per call needs no seeding and no lock.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

} // namespace virel
