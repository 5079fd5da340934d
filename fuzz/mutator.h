#pragma once
// Mutator: makes the next fuzz input from a corpus, deterministically from
// its seed, so that a run of N cases with seed S is the same run on every
// machine. Each input is one corpus entry with one to a few mutations laid
// over it: bit flips, bytes and words set to boundary values (either byte
// order), random bytes inserted, ranges deleted or repeated, a splice with
// another corpus entry, dictionary tokens inserted or written over,
// decimal numbers in text swapped for boundary ones, and a bracketed group
// of a text emptied ("[...]" to "[]").
//
// One thread at a time; no lock.

#include <cstdint>
#include <string>
#include <vector>

namespace virel::fuzz {

class Mutator {
public:
  explicit Mutator(uint64_t seed);

  // A new input from corpus (which must not be empty), at most max_size
  // bytes long.
  std::string next(const std::vector<std::string>& corpus, const std::vector<std::string>& dictionary, size_t max_size);

  // The generator's next 64 bits (splitmix64).
  uint64_t random();
  // A number below bound (0 when bound is 0).
  uint64_t below(uint64_t bound);

private:
  void mutate_once(std::string& data, const std::vector<std::string>& corpus,
                   const std::vector<std::string>& dictionary, size_t max_size);

  uint64_t state_;
};

} // namespace virel::fuzz
