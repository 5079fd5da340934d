/*
 * Checks that the processor count equals the number of bits set in the system mask, including when
 * several threads ask at once.
 */
#include "common/cpu.h"

#include <unistd.h>

#include <bit>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace virel {
namespace {

TEST(Cpu, CountIsTheNumberOfProcessorsInTheSystemMask) {
  const uint64_t mask = get_system_cpu_mask();
  ASSERT_NE(mask, 0u);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The mask has 64 bits, so a machine with more processors online still counts as 64.
  EXPECT_EQ(std::popcount(mask), online >= 64 ? 64 : online);

  // Concurrent first calls agree, and a known count wins over the fallback.
  std::vector<unsigned> counts(8);
  std::vector<std::thread> threads;
  // The fallback of 1000 would show up in counts if it were used.
  for (auto& count : counts) threads.emplace_back([&count] { count = get_cpu_count(1000); });
  for (auto& thread : threads) thread.join();
  for (unsigned count : counts) EXPECT_EQ(count, static_cast<unsigned>(std::popcount(mask)));
  EXPECT_EQ(get_cpu_count(8), static_cast<unsigned>(std::popcount(mask)));
}

} // namespace
} // namespace virel
