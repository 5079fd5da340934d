/*
 * Folds a file's blocks into distinct entries while positions keeps the file order.
 */
#include "storage/restore_block_list.h"

#include "storage/file_meta.h"

namespace virel {

void RestoreBlockList::add(const BlockName& name, const BlockName& md5) {
  auto [it, inserted] = distinct.insert(RestoreBlockEntry{name, md5, false});
  // The blocks A, B, A give two entries, with A repeated, and three positions. Growth of the set
  // leaves element addresses valid.
  if (!inserted) it->repeated = true;
  positions.push_back(&*it);
}

RestoreBlockList RestoreBlockList::from_meta(const FileMeta& meta) {
  RestoreBlockList list;
  list.length = meta.original_size;
  list.patch_count = meta.patch_count;
  list.distinct.reserve(meta.blocks.size());
  list.positions.reserve(meta.blocks.size());
  for (const BlockRef& ref : meta.blocks) list.add(ref.name, ref.md5);
  return list;
}

} // namespace virel
