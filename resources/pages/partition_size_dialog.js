'use strict';
// The size prompt of an ad-hoc boot partition (190): native code proposes
// the size and reads the input back on Select.
(function () {
  dialogStringTable({
    adhoc_partition_size_lbl_txt: { IDS_TXT_PARTITION_SIZE: 3414, default: 'Partition Size' },
    adhoc_partition_manager_header: {
      IDS_TXT_NEW_PARTITION_HEADER: 3415,
      default: 'Specify the size in MB for the new partition',
    },
    partition_manager_action_confirm: { IDS_SELECT: 3014, default: 'Select' },
    partition_manager_action_reject: { IDS_CANCEL: 3015, default: 'Cancel' },
  });
  document.getElementById('partition_manager_action_confirm').addEventListener('click', () => dialogCall('OnCommit'));
  document.getElementById('partition_manager_action_reject').addEventListener('click', () => dialogCall('OnDecline'));
  dialogCall('initDialog');
})();
