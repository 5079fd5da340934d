/*
 * Puts a finished backup where a restore will look for it and writes the plan that leads there.
 * The folder comes first: the backup is written into the one virel_store_folder picks, then
 * place_virel_backup copies it into the object store's data folder if one is given. After that it
 * starts from the base plan or an empty one, appends this volume's entry and encodes the result as
 * text. Failures leave as exceptions, so a returned plan is complete.
 */
#include "testbed/backup/virel_backup_places.h"

#include <stdexcept>

#include "protocol/image_restore_plan_codec.h"
#include "testbed/backup/bld_backup_writer.h"

namespace testbed {

std::filesystem::path virel_store_folder(const VirelPlaces& places, const std::filesystem::path& staging) {
  if (!places.share_root.empty()) return places.share_root / places.node_nas_path;
  return staging;
}

VirelPlan place_virel_backup(const std::filesystem::path& store, const BackupResult& result,
                             const VirelPlaces& places) {
  if (!places.s3_data.empty()) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
      if (!entry.is_regular_file()) continue;
      // The relative path with forward slashes becomes the tail of the object key: "x/y" under the
      // prefix "p" is stored for the key "p/y" preceded by its folder, that is "p/x/y".
      const std::string relative = std::filesystem::relative(entry.path(), store).generic_string();
      // Skips whatever has a relative path beginning with "manifest", whether a file of that name
      // or a folder; it stays in the store folder.
      if (relative.rfind("manifest", 0) == 0) continue;
      const std::filesystem::path target =
          s3_data_file(places.s3_data, places.bucket, places.node_s3_prefix + "/" + relative);
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing);
    }
  }
  VirelPlan out;
  if (!places.base_plan_text.empty()) {
    auto base = virel::decode_image_restore_plan(places.base_plan_text);
    if (!base.has_value()) throw std::runtime_error("the plan to add the volume to does not decode");
    out.plan = std::move(base.value());
    // One key, bucket and region serve every entry of a plan: a volume
    // that differs would be unreadable through it.
    if (out.plan.encryption_key() != result.key || out.plan.bucket() != places.bucket ||
        out.plan.region() != places.region)
      throw std::runtime_error("the plan to add the volume to has another key, bucket or region");
    // Entries are told apart by file name, so a second one of the same name is refused.
    for (const auto& entry : out.plan.virel_restore_plans()) {
      if (entry.file_name() == places.file_name)
        throw std::runtime_error("the plan to add the volume to already holds " + places.file_name);
    }
  }
  // For a joined plan these three repeat the values just compared; for a new plan they are set
  // here for the first time.
  out.plan.set_bucket(places.bucket);
  out.plan.set_region(places.region);
  out.plan.set_encryption_key(result.key);
  vrk::VirelRestorePlan* entry = out.plan.add_virel_restore_plans();
  entry->set_file_name(places.file_name);
  entry->set_virel_file_id(result.file_id);
  entry->set_block_size(result.block_size);
  entry->set_revision_size(static_cast<int64_t>(result.size));
  entry->set_encryption_type(result.encrypted ? vrk::VET_AES256CTR : vrk::VET_NONE);
  // A storage path is written just for the places in use, so its presence tells where the volume
  // was put.
  if (!places.share_root.empty()) entry->set_node_nas_storage_path(places.node_nas_path);
  if (!places.s3_data.empty()) entry->set_node_s3_storage_path(places.node_s3_prefix);
  entry->set_namespace_id(places.namespace_id);
  out.plan_text = encode_plan_text(out.plan);
  return out;
}

} // namespace testbed
